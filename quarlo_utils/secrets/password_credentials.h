// The password store of credentials: the passwords of local accounts, kept
// in the stored-password store (lsa_mgr) under "name@domain" once a test
// log-on has shown them to be right, and read back for the job-user logon.
//
// Texts are UTF-8 here and UTF-16 in the store; user texts and passwords
// are limited to 254 characters. Every copy of a password, in either form,
// is overwritten with zeros before it is freed.
#pragma once

#include <string>

namespace quarlo {

// A password credential as the credential stores receive it: bytes (the
// password, for an add) and a mode of operation plus type. Clears the
// completion file (a stored password needs no monitor). The result of
// store_password_credential, except that a successful add or query gives
// the current time.
long long store_pwd_cred(const char* user, const unsigned char* bytes, int length, int mode,
                         std::string& completion_file);

// Adds (after a successful test log-on), deletes (after a log-on with the
// given password) or checks (a log-on with the stored password) the
// password of "name@domain". 1 success, 2 the password does not log on,
// 3 identities cannot be switched, 5 nothing stored, 8 a user or password
// the store cannot keep (too long, "|" or a line feed in the user, a line
// feed in the password, not UTF-8), 0 failure. Acts as root around the
// store and the log-on.
int store_password_credential(const char* user, const char* password, int mode);

// Whether the password logs the user ("name" or "name@domain") on: a
// network log-on, then an interactive one (only the interactive one when
// SKIP_WINDOWS_LOGON_NETWORK is true). The pool user needs no log-on.
bool verify_password_logon(const char* user, const char* password);

// The stored password of user@domain, malloc'd (the caller wipes and frees
// it), or null when there is none or user@domain is longer than 254
// characters.
char* getStoredPassword(const char* user, const char* domain);

}  // namespace quarlo
