// Address texts from peers and configuration: contact texts, address:port
// and dash texts, the text helpers that take them apart, and NO_DNS names.
// A scripted resolver that knows no name stands in for the host's, so no
// input reaches a real name service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

bool set_up_address_world() {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  static quarlo_platform::ResolverScript nothing_known;
  nothing_known.machine_name = "fuzzhost";
  quarlo_platform::install_resolver_script(&nothing_known);
  quarlo::insert_config_knob("DEFAULT_DOMAIN_NAME", "example.org");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "fuzzhost.example.org");
  quarlo::insert_config_knob("NETWORK_INTERFACE", "10.0.0.5");
  return true;
}

// The same address and port; an IPv4-mapped IPv6 address prints as dotted
// IPv4 and so reads back as IPv4, which counts as the same.
bool same_endpoint(const quarlo::quarlo_sockaddr& a, const quarlo::quarlo_sockaddr& b) {
  const in6_addr x = a.as_ipv6_bytes(), y = b.as_ipv6_bytes();
  return std::memcmp(&x, &y, sizeof x) == 0 && a.port_number() == b.port_number();
}

bool ipv4_mapped(const quarlo::quarlo_sockaddr& a) {
  const in6_addr bytes = a.as_ipv6_bytes();
  return a.is_ipv6() && IN6_IS_ADDR_V4MAPPED(&bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool world_ready = set_up_address_world();  // once, on the first input
  (void)world_ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, as a C caller would

  // What a parser accepts prints back to a text that parses to the same value.
  quarlo::quarlo_sockaddr sinful;
  if (sinful.from_sinful(c)) {
    // "<[10.0.0.5]:1>", the text of a mapped address, is no contact text.
    if (!ipv4_mapped(sinful)) {
      quarlo::quarlo_sockaddr again;
      trap_unless(again.from_sinful(sinful.sinful_text_exact().c_str()));
      trap_unless(same_endpoint(again, sinful));
    }
    quarlo::MyString ip;
    trap_unless(quarlo::ip_text_of_sinful(c, ip));
  }
  quarlo::quarlo_sockaddr port_text;
  if (port_text.from_ip_port_text(c)) {
    quarlo::quarlo_sockaddr again;
    trap_unless(again.from_ip_port_text(port_text.ip_port_text().c_str()));
    trap_unless(same_endpoint(again, port_text));
  }
  quarlo::quarlo_sockaddr dash;
  if (dash.from_dash_text(c)) {
    quarlo::quarlo_sockaddr again;
    trap_unless(again.from_dash_text(dash.dash_text().c_str()));
    trap_unless(same_endpoint(again, dash));
    trap_unless(std::strchr(dash.dash_text().c_str(), ':') == nullptr);
  }

  free(quarlo::host_part_of_address(c));
  const int port = quarlo::port_part_of_address(c);
  trap_unless(port >= -1);
  quarlo::host_within_domain(c, "example.org");
  quarlo::host_within_domain("node7.example.org", c);
  if (quarlo::is_sinful_text(c)) trap_unless(text[0] == '<');
  quarlo::port_of_sinful_text(c);
  trap_unless(quarlo::same_host(c, c) == 1);
  quarlo::same_host(c, "other");
  char buffer[64];
  trap_unless(quarlo::make_sinful_text(buffer, sizeof buffer, c, 9618) >= 0);

  // A synthetic name that reads as an address names that address again.
  const quarlo::quarlo_sockaddr synthetic = quarlo::no_dns_name_to_address(quarlo::MyString(c));
  // Not for IPv4-compatible IPv6 addresses (::a.b.c.d, deprecated): their
  // text holds both ':' and '.', which a synthetic name cannot tell apart.
  const bool compatible_text = synthetic.is_ipv6() && !ipv4_mapped(synthetic) &&
                               std::strchr(synthetic.ip_text().c_str(), '.') != nullptr;
  if (!(synthetic == quarlo::null_sockaddr) && !compatible_text) {
    const quarlo::MyString name = quarlo::no_dns_address_to_name(synthetic);
    const quarlo::quarlo_sockaddr back = quarlo::no_dns_name_to_address(name);
    trap_unless(same_endpoint(back, synthetic));
  }
  quarlo::lookup_host_addresses(c);
  quarlo::qualify_host_name(quarlo::MyString(c));
  return 0;
}
