// Host lists from configuration: network texts, address texts, and the
// delimited lists with wildcard entries that hold them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_utils/addresses/net_string_list.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/strings/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, as a C caller would

  quarlo::quarlo_netaddr net;
  if (net.parse_net_text(c)) {
    // A parsed network never claims more bits than its address has.
    if (!net.matches_all()) {
      const int width = net.base().is_ipv4() ? 32 : 128;
      if (net.mask_bits() < 0 || net.mask_bits() > width) __builtin_trap();
    }
    quarlo::quarlo_sockaddr probe;
    probe.from_ip_string("10.1.2.3");
    net.contains(probe);
  }
  unsigned char addr[4], mask[4];
  quarlo::parse_ipv4_with_wildcard(c, addr, mask, true);
  quarlo::quarlo_sockaddr address;
  address.from_ip_string(c);

  quarlo::NetStringList hosts(c, " ,");
  hosts.findAddressMatches("192.168.1.1", nullptr);
  hosts.findAddressMatches("::1", nullptr);
  hosts.hasWildcardMatch("host.example.org");
  hosts.hasWildcardMatchNoCase("");
  hosts.hasPrefixWildcardMatchNoCase("/data/x");
  quarlo::StringList fields(c, ',', true);
  fields.sortAscending();
  return 0;
}
