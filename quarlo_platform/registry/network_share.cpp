/*
 * Refuses each request with one fixed code, ignoring its arguments.
 */
#include "quarlo_platform/registry/network_share.h"

namespace quarlo_platform {

uint32_t connect_network_share(const char*, const char*, const char*) {
  return NETWORK_SHARE_NOT_SUPPORTED;
}

}  // namespace quarlo_platform
