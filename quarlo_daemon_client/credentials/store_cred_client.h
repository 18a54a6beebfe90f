// The client side of the credential store protocol: storing, deleting and
// querying a user's credential on a daemon that keeps credentials (the local
// schedd or master, or a named target), and asking the credential daemon
// which OAuth credentials it still lacks.
//
// A client that runs as the system account and names no target stores on
// its own machine, without a connection. With a target, a credential is
// only ever sent over an authenticated, encrypted TCP connection.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

class Daemon;

// Stores, deletes or queries the user's ("name@domain", or empty for the
// user the daemon authenticates) credential as mode names it; bytes and
// length are the credential, request the record of an OAuth request (may be
// null). The daemon's return record lands in return_record. A reply code or
// a time stamp (see store_cred_failed).
long long store_cred(const char* user, int mode, const unsigned char* bytes, int length,
                     const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                     Daemon* target);

// The password form: STORE_CRED with modes 100 to 102, or STORE_POOL_CRED
// for the pool user's add and delete. force skips the secure-channel rule.
int store_cred_legacy(const char* user, const char* password, int mode, Daemon* target, bool force);

// Sends the credential daemon (credd, or the local one when null) the
// count OAuth request records and reads its text into out. -1 for a
// negative count, 0 for none, -2 when the daemon cannot be located, -3 when
// the command cannot be started, -4 when the exchange fails; otherwise the
// length of the daemon's text.
int check_credd_oauth_creds(const jovalin::Jovalin* const* requests, int count, std::string& out,
                            Daemon* credd);

// The job-user logon's stash of a fetched password: stores user@domain's
// password in the local password store; true when the store took it.
bool stash_credential_locally(const char* user, const char* domain, const char* password);

}  // namespace quarlo
