/*
 * Reads the configuration values for system information into one file-level structure and hands it
 * out by constant reference. A flag records that a read took place, so the read-once call does its
 * work a single time until the settings are forgotten.
 */
#include "quarlo_sysapi/sysapi_settings.h"

#include <climits>

#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {
SysapiSettings settings;
bool settings_read = false;
}  // namespace

void sysapi_read_settings() {
  settings.enable_versioned_opsys = config_bool("ENABLE_VERSIONED_OPSYS", false);
  // Widened before multiplying: a RESERVED_DISK of 3000000 gives 3072000000, which no longer fits
  // in 32 bits.
  settings.reserved_disk =
      static_cast<int64_t>(config_int("RESERVED_DISK", 0, INT_MIN, INT_MAX)) * 1024;
  settings.memory_mb = config_int("MEMORY", 0, 0, INT_MAX);
  settings.reserved_memory_mb = config_int("RESERVED_MEMORY", 0, INT_MIN, INT_MAX);
  settings.get_loadavg = config_bool("SYSAPI_GET_LOADAVG", true);
  // The flag's own value is the default, so a setting that disappears
  // leaves what was read before.
  settings.count_hyperthread_cpus =
      config_bool("COUNT_HYPERTHREAD_CPUS", settings.count_hyperthread_cpus);
  settings_read = true;
}

void sysapi_read_settings_once() {
  if (!settings_read) sysapi_read_settings();
}

// Does not read anything itself, so callers that need configured values call
// sysapi_read_settings_once first.
const SysapiSettings& sysapi_settings() { return settings; }

// Resetting the structure also brings count_hyperthread_cpus back to true, which reading again
// would not do when the setting is absent.
void sysapi_forget_settings() {
  settings = SysapiSettings{};
  settings_read = false;
}

}  // namespace quarlo
