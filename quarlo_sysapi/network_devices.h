// The machine's network interfaces with their addresses, as the host-identity
// code chooses among them.
//
// The list made for one (want IPv4, want IPv6) pair is cached until the next
// configuration load calls sysapi_forget_network_devices, or until a list for
// another pair is asked for.
#pragma once

#include <vector>

#include "quarlo_utils/process/system_info_hook.h"

namespace quarlo {

// Replaces the contents of `list` with the interfaces for the pair, from the
// cache when it was made for the same pair, else from the host (and then
// caches them). False, with `list` untouched, when the host gave no list.
bool sysapi_network_devices_cached(std::vector<NetInterfaceRecord>& list, bool want_ipv4,
                                   bool want_ipv6);

// Asks the host and appends one record per address of a wanted family, in
// the host's order. False (after a log line) when the host gave no list.
bool sysapi_get_network_device_info_raw(std::vector<NetInterfaceRecord>& list, bool want_ipv4,
                                        bool want_ipv6);

// Marks the cached list stale.
void sysapi_forget_network_devices();

}  // namespace quarlo
