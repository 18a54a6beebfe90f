// The Kerberos store of credentials: one file "<user>.cred" per user in
// SEC_CREDENTIAL_DIRECTORY_KRB, which the credential monitor turns into a
// usable credential, writing "<user>.cc" when it is done; and the readers
// of stored ".cred" files.
//
// A user name becomes a file name only when is_valid_cred_name accepts it;
// otherwise nothing is touched.
#pragma once

#include <cstddef>
#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

// Adds, deletes or queries the user's Kerberos credential (mode: operation
// plus STORE_CRED_USER_KRB). Bytes "LOCAL:<service>" on an add store an
// OAuth credential for that service instead and set switched_to_oauth.
// completion_file becomes the ".cc" file the caller may wait for (empty
// when there is none to wait for). A reply code of StoreCredResult, or a
// time stamp for success; a query that finds the credential gives 6 with
// "CredTime" in the return record.
long long store_krb_cred(const char* user, const unsigned char* bytes, int length, int mode,
                         jovalin::Jovalin& return_record, std::string& completion_file,
                         bool& switched_to_oauth);

// The stored Kerberos credential of a user (never the pool user) for a
// Kerberos mode: malloc'd bytes the caller wipes and frees, or null.
unsigned char* get_krb_cred(int mode, const char* user, const char* domain, size_t& length);

// "<SEC_CREDENTIAL_DIRECTORY>/<user>.cred" read securely: malloc'd bytes,
// or null.
unsigned char* get_cred_from_directory(const char* user, const char* domain, size_t& length);

}  // namespace quarlo
