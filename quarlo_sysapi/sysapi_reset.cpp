/*
 * Clears four separate caches by calling each one's own forget function; none of the calls depends
 * on another's result.
 */
#include "quarlo_sysapi/sysapi_reset.h"

#include "quarlo_sysapi/network_devices.h"
#include "quarlo_sysapi/opsys_names.h"
#include "quarlo_sysapi/processor_counts.h"
#include "quarlo_sysapi/sysapi_settings.h"

namespace quarlo {

void sysapi_reset_caches() {
  sysapi_forget_settings();
  sysapi_forget_cpu_counts();
  sysapi_forget_opsys_names();
  sysapi_forget_network_devices();
}

}  // namespace quarlo
