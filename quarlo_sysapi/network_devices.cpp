/*
 * Lists the host's network interfaces by address family and keeps the last list made through the
 * cached call, along with the two family flags it was made for. A request with the same flags gets
 * a copy of that list; any other runs the raw query and replaces the list and flags together.
 */
#include "quarlo_sysapi/network_devices.h"

#include "quarlo_platform/system_info/network_interfaces.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Made empty before main, destroyed at exit.
std::vector<NetInterfaceRecord> cached_list;
bool cache_valid = false;
bool cached_want_ipv4 = false;
bool cached_want_ipv6 = false;

}  // namespace

bool sysapi_get_network_device_info_raw(std::vector<NetInterfaceRecord>& list, bool want_ipv4,
                                        bool want_ipv6) {
  std::vector<quarlo_platform::HostInterface> interfaces;
  int error = 0;
  if (!quarlo_platform::list_network_interfaces(interfaces, error)) {
    dprintf(D_ALWAYS, "SIO_GET_INTERFACE_LIST failed: %d\n", error);
    return false;
  }
  for (const auto& interface : interfaces) {
    const bool ipv4 = interface.family == quarlo_platform::InterfaceAddressFamily::IPv4;
    // Whatever is not IPv4 is judged by the IPv6 flag. With both flags false nothing is appended,
    // and the call still succeeds.
    if (ipv4 ? !want_ipv4 : !want_ipv6) continue;
    list.push_back(NetInterfaceRecord{interface.name, interface.address, interface.up});
  }
  return true;
}

bool sysapi_network_devices_cached(std::vector<NetInterfaceRecord>& list, bool want_ipv4,
                                   bool want_ipv6) {
  if (cache_valid && cached_want_ipv4 == want_ipv4 && cached_want_ipv6 == want_ipv6) {
    list = cached_list;
    return true;
  }
  // A fresh list, so that neither the cache nor the answer carries what the
  // caller's list held before.
  std::vector<NetInterfaceRecord> fresh;
  // A failure leaves the cache and its flags as they were, so a list that was still valid goes on
  // serving its own pair.
  if (!sysapi_get_network_device_info_raw(fresh, want_ipv4, want_ipv6)) return false;
  cached_list = fresh;
  cached_want_ipv4 = want_ipv4;
  cached_want_ipv6 = want_ipv6;
  cache_valid = true;
  list = std::move(fresh);
  return true;
}

// The records themselves stay until the next successful query replaces them.
void sysapi_forget_network_devices() { cache_valid = false; }

}  // namespace quarlo
