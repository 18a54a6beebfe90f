/*
 * Passes password fetches and credential stashing on to functions registered at run time, one
 * pointer for each kind. Without a registered function a request logs at D_FULLDEBUG and returns
 * false, so registration has to come before the first request that should succeed.
 */
#include "quarlo_utils/accounts/credd_password_hooks.h"

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
// Constant-initialised, so they are empty before any start-up object runs.
FetchPasswordHook fetch_hook = nullptr;
StashCredentialHook stash_hook = nullptr;
}  // namespace

// The last registration wins, and registering null brings back the behaviour without a hook.
void register_fetch_password_hook(FetchPasswordHook hook) { fetch_hook = hook; }
void register_stash_credential_hook(StashCredentialHook hook) { stash_hook = hook; }

bool fetch_password_through_hook(const char* credd_address, const char* user, const char* domain,
                                 char* password, size_t size) {
  if (fetch_hook == nullptr) {
    dprintf(D_FULLDEBUG, "trying to fetch password from credd: %s\n", credd_address);
    dprintf(D_FULLDEBUG, "Failed to contact credd %s: %s\n", credd_address, "");
    return false;
  }
  const bool found = fetch_hook(credd_address, user, domain, password, size);
  // Whatever the hook left there is read as a text.
  if (size > 0) password[size - 1] = '\0';
  // A hook that reports success but leaves an empty text counts as not having found a password.
  return found && password[0] != '\0';
}

bool stash_credential_through_hook(const char* user, const char* domain, const char* password) {
  if (stash_hook == nullptr) {
    dprintf(D_FULLDEBUG, "init_user_ids: Failed to stash credential in registry for user %s\n",
            user);
    return false;
  }
  // The hook's own result is the answer, and nothing is logged here when it fails.
  return stash_hook(user, domain, password);
}

}  // namespace quarlo
