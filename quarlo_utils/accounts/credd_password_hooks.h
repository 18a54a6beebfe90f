// How the job-user logon reaches the credential daemon, which lies above
// this library: fetching a user's password from it, and stashing a fetched
// password in the local stored-password store through the credential store
// protocol.
//
// The daemon-client library registers both, fetch_password_from_credd and
// stash_credential_locally, from its start-up object.
// In a program without them the logon behaves as when the credential daemon
// cannot be contacted, and as when the store refuses the password.
#pragma once

#include <cstddef>

namespace quarlo {

// The password buffers of the job-user logon: 254 characters and the NUL.
constexpr size_t kJobUserPasswordBufferSize = 255;

// (credential-daemon address text, user, domain, out password, buffer size)
// -> true when the daemon gave a non-empty password. The address serves
// only for messages.
using FetchPasswordHook = bool (*)(const char* credd_address, const char* user, const char* domain,
                                   char* password, size_t size);
// (user, domain, password) -> true when the credential store took it.
using StashCredentialHook = bool (*)(const char* user, const char* domain, const char* password);

// Installs a hook; null empties it.
void register_fetch_password_hook(FetchPasswordHook hook);
void register_stash_credential_hook(StashCredentialHook hook);

// Calls the registered hook. Without one, the fetch logs "trying to fetch
// password from credd: <address>" and "Failed to contact credd <address>: "
// and answers false; the stash logs "init_user_ids: Failed to stash
// credential in registry for user <user>" and answers false. The password
// buffer always ends in a NUL within its size afterwards.
bool fetch_password_through_hook(const char* credd_address, const char* user, const char* domain,
                                 char* password, size_t size);
bool stash_credential_through_hook(const char* user, const char* domain, const char* password);

}  // namespace quarlo
