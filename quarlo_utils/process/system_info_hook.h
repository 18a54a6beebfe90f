// How the runtime reaches the system-information library (memory, processor
// counts, architecture and operating-system names, network interfaces),
// which sits above it.
//
// The library fills the hook from its start-up object, which every program
// that links it keeps; a program without the library finds the hook empty
// (system_info() is null), and its callers then have none of these values.
#pragma once

#include <string>
#include <vector>

namespace quarlo {

// One network interface address.
struct NetInterfaceRecord {
  std::string name;     // the host's interface name; may be empty
  std::string address;  // the address as text
  bool up = false;      // the interface's up flag

  bool operator==(const NetInterfaceRecord&) const = default;
};

struct SystemInfoHooks {
  // The architecture name, asked anew on every call.
  const char* (*arch_name)();
  // The operating-system names and version numbers (computed once).
  const char* (*opsys)();
  const char* (*opsys_legacy)();
  const char* (*opsys_name)();
  const char* (*opsys_long_name)();
  const char* (*opsys_short_name)();
  const char* (*opsys_and_ver)();
  int (*opsys_ver)();
  int (*opsys_major_ver)();
  // Total physical memory in MiB (the settings are read once first).
  int (*detected_memory_mb)();
  // Core and logical-processor counts (detected once); either may be null.
  void (*cpu_counts)(int* cores, int* logical);
  // The interface list for a (want IPv4, want IPv6) pair, cached until
  // forget_network_devices; false when no list could be made.
  bool (*network_devices_cached)(std::vector<NetInterfaceRecord>& list, bool want_ipv4,
                                 bool want_ipv6);
  void (*forget_network_devices)();
  // Total physical memory in MiB as the host reports it, without reading
  // any setting; -1 when unknown.
  int (*detect_memory_mb)();
};

// Installs the library's answers (null empties the hook).
void install_system_info(const SystemInfoHooks* hooks);

// The installed answers, or null when no system-information library is in
// the program.
const SystemInfoHooks* system_info();

}  // namespace quarlo
