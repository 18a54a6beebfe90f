// The host's network interfaces with their IP addresses (getifaddrs).
//
// One entry per address, in the order the host reports them: an interface
// with two addresses appears twice, one without an IPv4 or IPv6 address
// not at all. IPv6 texts carry no zone suffix ("fe80::1", not
// "fe80::1%eth0"). Tests may put a source of their own in the host's place;
// every query, the host's or a test's, is counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo_platform {

enum class InterfaceAddressFamily { IPv4, IPv6 };

struct HostInterface {
  std::string name;  // the host's interface name ("lo", "eth0")
  InterfaceAddressFamily family = InterfaceAddressFamily::IPv4;
  std::string address;  // dotted quad, or the standard IPv6 text form
  bool up = false;      // the interface is administratively up
};

// Fills `interfaces` (cleared first); false with the host's error number
// when the host cannot list them.
bool list_network_interfaces(std::vector<HostInterface>& interfaces, int& error);

// How many times list_network_interfaces has been called since the start
// or the last reset.
uint64_t network_interface_query_count();
void reset_network_interface_query_count();

// For tests: answers come from `source` until it is replaced again; nullptr
// goes back to the host.
using NetworkInterfaceSource = bool (*)(std::vector<HostInterface>& interfaces, int& error);
void replace_network_interface_source(NetworkInterfaceSource source);

}  // namespace quarlo_platform
