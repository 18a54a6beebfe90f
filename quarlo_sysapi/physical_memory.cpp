/*
 * Works out memory in MiB from the host's byte count and the configured settings. The usable
 * amount starts from the configured or detected size and then takes off the reservation; results
 * too large for an int are capped.
 */
#include "quarlo_sysapi/physical_memory.h"

#include <climits>
#include <cstdint>

#include "quarlo_platform/system_info/system_memory.h"
#include "quarlo_sysapi/sysapi_settings.h"

namespace quarlo {

// With 1000 MiB, a reservation of 200 gives 800, one of 1500 gives 0 and one of -200 gives 1200.
int sysapi_usable_memory_mb() {
  sysapi_read_settings_once();
  const SysapiSettings& settings = sysapi_settings();
  const int memory = settings.memory_mb != 0 ? settings.memory_mb : sysapi_detected_memory_mb();
  if (memory < 0) return memory;
  // In 64 bits: a negative reservation adds, and must not wrap past INT_MAX.
  const int64_t usable = static_cast<int64_t>(memory) - settings.reserved_memory_mb;
  if (usable < 0) return 0;
  return usable > INT_MAX ? INT_MAX : static_cast<int>(usable);
}

int sysapi_detected_memory_mb() {
  sysapi_read_settings_once();
  return sysapi_detect_memory_mb();
}

int sysapi_detect_memory_mb() {
  quarlo_platform::MemoryStatus status;
  if (!quarlo_platform::query_memory_status(status)) return -1;
  // The shift divides by 1048576 and rounds down, so one byte less than 8 GiB gives 8191.
  const uint64_t mebibytes = status.total_physical_bytes >> 20;
  return mebibytes > INT_MAX ? INT_MAX : static_cast<int>(mebibytes);
}

}  // namespace quarlo
