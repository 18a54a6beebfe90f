/*
 * Turns the getifaddrs list into one record per IPv4 or IPv6 address. A query is counted first,
 * then the outputs are reset, and only then is the host or the replacement source asked. Either
 * source therefore starts from an empty vector and a zero error, and a failed query counts too.
 */
#include "quarlo_platform/system_info/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace quarlo_platform {

namespace {

NetworkInterfaceSource replaced_network_interface_source = nullptr;
uint64_t query_count = 0;

bool host_network_interfaces(std::vector<HostInterface>& interfaces, int& error) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    error = errno;
    return false;
  }
  for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may report an interface with no address; reading the family would then
    // dereference null.
    if (!entry->ifa_addr) continue;
    HostInterface interface;
    // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so IPv4 fits as well.
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      interface.family = InterfaceAddressFamily::IPv4;
      address = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      interface.family = InterfaceAddressFamily::IPv6;
      address = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    // The address alone: inet_ntop never adds the zone of a link-local one.
    if (!inet_ntop(family, address, text, sizeof(text))) continue;
    interface.name = entry->ifa_name ? entry->ifa_name : "";
    interface.address = text;
    interface.up = (entry->ifa_flags & IFF_UP) != 0;
    interfaces.push_back(std::move(interface));
  }
  // The records own copies of the name and address texts, so nothing in them points into the list
  // once it is freed.
  freeifaddrs(list);
  return true;
}

}  // namespace

bool list_network_interfaces(std::vector<HostInterface>& interfaces, int& error) {
  ++query_count;
  interfaces.clear();
  error = 0;
  return replaced_network_interface_source ? replaced_network_interface_source(interfaces, error)
                                           : host_network_interfaces(interfaces, error);
}

uint64_t network_interface_query_count() { return query_count; }

void reset_network_interface_query_count() { query_count = 0; }

void replace_network_interface_source(NetworkInterfaceSource source) {
  replaced_network_interface_source = source;
}

}  // namespace quarlo_platform
