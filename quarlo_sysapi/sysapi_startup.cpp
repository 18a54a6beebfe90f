// Fills the runtime's system-information hook before main, so the
// configuration and host-identity code below this library can reach it.
#include "quarlo_sysapi/architecture.h"
#include "quarlo_sysapi/network_devices.h"
#include "quarlo_sysapi/opsys_names.h"
#include "quarlo_sysapi/physical_memory.h"
#include "quarlo_sysapi/processor_counts.h"
#include "quarlo_utils/process/system_info_hook.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_sysapi_startup_anchor;
const char quarlo_sysapi_startup_anchor = 0;
}

namespace {

constexpr quarlo::SystemInfoHooks kSystemInfo = {
    quarlo::sysapi_arch_name,
    quarlo::get_OpSys,
    quarlo::get_OpSysLegacy,
    quarlo::get_OpSysName,
    quarlo::get_OpSysLongName,
    quarlo::get_OpSysShortName,
    quarlo::get_OpSysAndVer,
    quarlo::get_OpSysVer,
    quarlo::get_OpSysMajorVer,
    quarlo::sysapi_detected_memory_mb,
    quarlo::sysapi_cpu_counts,
    quarlo::sysapi_network_devices_cached,
    quarlo::sysapi_forget_network_devices,
    quarlo::sysapi_detect_memory_mb,
};

struct InstallSystemInfo {
  InstallSystemInfo() { quarlo::install_system_info(&kSystemInfo); }
} install_system_info_at_startup;

}  // namespace
