// The security manager's forwarding to the authentication driver: a
// socket authenticated for a permission level, and the lazy re-reading of
// what the driver and the authorization tables took from the configuration.
#include <string>

#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

int SecMan::authenticateForPermission(Sock* s, PermissionLevel level, ErrorStack* errors) {
  ASSERT(s);
  const std::string methods = authMethodsFor(level);
  return s->run_authentication(methods.c_str(), errors, authenticationTimeoutFor(level), false,
                               nullptr);
}

int SecMan::authenticateForPermissionWithKey(Sock* s, CryptKey*& key, PermissionLevel level,
                                             ErrorStack* errors) {
  ASSERT(s);
  const std::string methods = authMethodsFor(level);
  return s->run_authentication(key, methods.c_str(), errors, authenticationTimeoutFor(level), false,
                               nullptr);
}

void SecMan::reloadConfig() {
  // A method or feature taken out must be refused from now on, whatever
  // level a SecMan's cached record was built for.
  forgetCachedPolicies();
  if (IpVerify* ipverify = ipVerifyInstance()) ipverify->refreshConfig();
  Authentication::requestMapFileReload();
  KeyCache::configureIncomingLimits();
}

}  // namespace quarlo
