// The credential stores, entered by kind: passwords go to the password
// store after a test log-on, Kerberos credentials and OAuth tokens become
// files for the credential monitor (password_credentials.h,
// krb_credentials.h, oauth_credentials.h).
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/secrets/store_cred_modes.h"

namespace quarlo {

// Stores for a caller that acts as the local-system account itself, with
// no daemon in between. user is "name@domain"; the pool user, a user
// without a domain and the legacy password modes are refused. The result of
// the store the mode's type names (0 for an unknown type), a time stamp for
// success; completion_file names the file the caller may wait for.
long long store_cred_local(const char* user, int mode, const unsigned char* bytes, int length,
                           const jovalin::Jovalin* request, std::string& completion_file);

}  // namespace quarlo
