/*
 * Masks a store mode down to its credential type and reports whether the directory setting for
 * that type is defined; other types give false.
 */
#include "quarlo_utils/secrets/credmon_interface.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

bool credmon_handles_mode(int mode) {
  switch (mode & STORE_CRED_TYPE_MASK) {
    case STORE_CRED_USER_KRB: return config_is_defined("SEC_CREDENTIAL_DIRECTORY_KRB");
    case STORE_CRED_USER_OAUTH: return config_is_defined("SEC_CREDENTIAL_DIRECTORY_OAUTH");
    default: return false;
  }
}

}  // namespace quarlo
