// The settings system information reads once per process (on the first
// memory query, or when asked). Only MEMORY and RESERVED_MEMORY change an
// answer here; the others are kept as read for the callers that want them.
#pragma once

#include <cstdint>

namespace quarlo {

struct SysapiSettings {
  bool enable_versioned_opsys = false;  // ENABLE_VERSIONED_OPSYS
  int64_t reserved_disk = 0;            // RESERVED_DISK × 1024
  int memory_mb = 0;                    // MEMORY; 0 means detect
  int reserved_memory_mb = 0;           // RESERVED_MEMORY
  bool get_loadavg = true;              // SYSAPI_GET_LOADAVG
  bool count_hyperthread_cpus = true;   // COUNT_HYPERTHREAD_CPUS
};

// Reads the settings unconditionally and marks them read.
void sysapi_read_settings();
// Reads them when they have not been read yet.
void sysapi_read_settings_once();

// The values as last read (the defaults before the first read).
const SysapiSettings& sysapi_settings();

// For tests: back to the defaults, not read.
void sysapi_forget_settings();

}  // namespace quarlo
