// The OAuth store of credentials: per user a directory named by the user in
// SEC_CREDENTIAL_DIRECTORY_OAUTH, and in it per service "<service>.top"
// (the stored token, JSON) and "<service>.use" (written by the credential
// monitor once it has made the token usable).
//
// A service name is the request's "Service", with "_" and the "Handle"
// appended when both are given; an add without a service uses "scitokens"
// (with the handle). User, service and handle become file names only when
// is_valid_cred_name accepts them; otherwise nothing is touched.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

// Adds, deletes or queries OAuth credentials (mode: operation plus
// STORE_CRED_USER_OAUTH). request may be null. completion_file becomes the
// ".use" file the caller may wait for (empty when there is none). A reply
// code of StoreCredResult; times of the files go into return_record.
long long store_oauth_cred(const char* user, const unsigned char* bytes, int length, int mode,
                           const jovalin::Jovalin* request, jovalin::Jovalin& return_record,
                           std::string& completion_file);

// Stores the user's own name as the OAuth credential of the service (null:
// the default service): the credential of a local service.
long long store_local_service_cred(const char* user, const char* service,
                                   std::string& completion_file);

// Whether the stored credential at path carries the request's "Scopes" and
// "Audience" (empty when absent) as its "scopes" and "audience": 1 when
// both match, 13 when not, 12 when the file cannot be read or is not JSON.
int oauth_cred_matches_request(const char* path, const jovalin::Jovalin* request);

}  // namespace quarlo
