/*
 * Recognises the pool user and routes a local store request to the password, OAuth or Kerberos
 * store by its mode word. The user name is checked first, then the legacy modes are turned away,
 * and only then do the type bits pick the store, whose result goes back unchanged.
 */
#include "quarlo_utils/secrets/store_cred.h"

#include <cstring>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/krb_credentials.h"
#include "quarlo_utils/secrets/oauth_credentials.h"
#include "quarlo_utils/secrets/password_credentials.h"

namespace quarlo {

bool is_pool_user(const char* user, int* at_position) {
  if (at_position) *at_position = -1;
  if (!user) return false;
  const char* at = strchr(user, '@');
  const size_t length = at ? static_cast<size_t>(at - user) : strlen(user);
  if (at && at_position) *at_position = static_cast<int>(length);
  // The length test keeps a mere prefix such as "quarlo" (6 against 11) from matching, since
  // strncmp compares only length characters.
  return length == strlen(POOL_PASSWORD_USERNAME) &&
         strncmp(user, POOL_PASSWORD_USERNAME, length) == 0;
}

long long store_cred_local(const char* user, int mode, const unsigned char* bytes, int length,
                           const jovalin::Jovalin* request, std::string& completion_file) {
  if (!user || is_pool_user(user)) return STORE_CRED_BAD_ARGUMENTS;
  const char* at = strchr(user, '@');
  if (!at || at == user) {
    dprintf(D_ALWAYS, "store_cred: malformed user name\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // Needed ahead of the switch: legacy mode 100 (0x64) masked with 0x2c gives 0x24, which would
  // otherwise pass as STORE_CRED_USER_PWD.
  if (mode >= STORE_CRED_LEGACY_PWD && mode <= (STORE_CRED_LEGACY_PWD | STORE_CRED_OP_MASK)) {
    return STORE_CRED_FAILURE;
  }
  const std::string name(user, static_cast<size_t>(at - user));
  // The stores get only operation and type bits: 0xa8 arrives as 0x28, without the wait flag.
  const int operation = mode & STORE_CRED_OP_MASK;
  jovalin::Jovalin return_record;
  switch (mode & STORE_CRED_TYPE_MASK) {
    case STORE_CRED_USER_PWD:
      dprintf(D_ALWAYS, "GOT PWD STORE CRED mode=%d\n", mode);
      return store_pwd_cred(user, bytes, length, operation | STORE_CRED_USER_PWD, completion_file);
    case STORE_CRED_USER_OAUTH:
      dprintf(D_ALWAYS, "GOT OAUTH STORE CRED mode=%d\n", mode);
      return store_oauth_cred(name.c_str(), bytes, length, operation | STORE_CRED_USER_OAUTH,
                              request, return_record, completion_file);
    case STORE_CRED_USER_KRB: {
      dprintf(D_ALWAYS, "GOT KRB STORE CRED mode=%d\n", mode);
      bool switched_to_oauth = false;
      return store_krb_cred(name.c_str(), bytes, length, operation | STORE_CRED_USER_KRB,
                            return_record, completion_file, switched_to_oauth);
    }
    default: return STORE_CRED_FAILURE;
  }
}

}  // namespace quarlo
