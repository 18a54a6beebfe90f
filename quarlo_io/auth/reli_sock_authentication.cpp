// The TCP socket's authentication entry points: one run of the
// authentication driver per socket, blocking or resumed later.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/tcp/reli_sock.h"

namespace quarlo {

// The delete stands where authentication.h is included, because the destructor runs properly only
// on a complete type.
void discard_authentication(Authentication* attempt) { delete attempt; }

int ReliSock::run_authentication(CryptKey*& key, const char* methods, ErrorStack* errors,
                                 int timeout, bool non_blocking, char** method_used) {
  return start_authentication(&key, methods, errors, timeout, non_blocking, method_used);
}

int ReliSock::run_authentication(const char* methods, ErrorStack* errors, int timeout,
                                 bool non_blocking, char** method_used) {
  // The null slot makes start_authentication run the driver without asking for a key.
  return start_authentication(nullptr, methods, errors, timeout, non_blocking, method_used);
}

int ReliSock::start_authentication(CryptKey** key_slot, const char* methods, ErrorStack* errors,
                                   int timeout, bool non_blocking, char** method_used) {
  if (method_used) {
    // The caller's pointer must be null or come from malloc; an uninitialised one would be freed
    // here.
    free(*method_used);
    *method_used = nullptr;
  }
  // One run per connection: a second call answers what the first one did.
  if (authentication_tried) {
    if (authentication_pending) return 2;
    return authentication_result < 0 ? 1 : authentication_result;
  }

  delete auth_in_progress;
  auth_in_progress = new Authentication(this);
  authentication_tried = true;

  // The driver sends and receives on this socket, so the caller's coding direction is noted now
  // and put back after the run.
  const bool was_encoding = is_encode();
  int result;
  if (key_slot) {
    result = auth_in_progress->authenticateForKey(connect_target, key_slot, methods, errors,
                                                  timeout, non_blocking);
  } else {
    result = auth_in_progress->authenticateWithTimeout(connect_target, methods, errors, timeout,
                                                       non_blocking);
  }
  ran_out_of_auth_methods = auth_in_progress->clientRanOutOfMethods();
  // A result of 2 means the run has to wait. The driver is then kept for finish_authentication to
  // resume.
  if (result == 2) authentication_pending = true;
  if (was_encoding) {
    encode();
  } else {
    decode();
  }

  if (authentication_pending) return 2;
  authentication_result = result;
  return finish_authentication(errors, non_blocking, method_used);
}

int ReliSock::finish_authentication(ErrorStack* errors, bool non_blocking, char** method_used) {
  // With the driver gone the run is over, and the stored result answers.
  if (!auth_in_progress) return authentication_result < 0 ? 0 : authentication_result;
  // A run that did not wait ends with the driver's own result.
  int result = authentication_result;
  if (authentication_pending) {
    result = auth_in_progress->continueAuthentication(errors, non_blocking);
    ran_out_of_auth_methods = auth_in_progress->clientRanOutOfMethods();
    // Leaving before the flag is cleared keeps both it and the driver, so the next call continues
    // the same run.
    if (result == 2) return 2;
  }
  authentication_pending = false;

  // What a failed attempt left on the driver is no identity.
  if (result == 1) {
    // The user, method and name are read from the driver and must be stored before it is deleted
    // below.
    assign_full_user(auth_in_progress->userAtDomain());
    if (const char* method = auth_in_progress->usedMethodName()) {
      store_auth_method_used(method);
      // The copy belongs to the caller, who releases it with free.
      if (method_used) *method_used = strdup(method);
    }
    if (const char* name = auth_in_progress->authenticatedName()) store_authenticated_name(name);
  }

  delete auth_in_progress;
  auth_in_progress = nullptr;
  authentication_result = result;
  return result;
}

}  // namespace quarlo
