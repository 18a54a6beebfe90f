// A loopback-only world for daemons with real command sockets: the
// scripted resolver, an interface list of the loopback addresses (IPv6 only
// where the host has ::1), sockets bound to the loopback addresses only, no
// shared port, and every log line captured.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace quarlo_test {

// Whether the host has ::1 to bind to.
inline bool host_has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// Whether a case that needs ::1 is left out on this host; says so when it is.
inline bool lacks_ipv6_for(bool ipv6, const char* name) {
  if (!ipv6 || host_has_ipv6_loopback()) return false;
  std::printf("skipped %s: the host has no ::1\n", name);
  return true;
}

struct CommandSocketWorld {
  explicit CommandSocketWorld(bool ipv6) {
    addresses.add_interface("lo", "127.0.0.1", true);
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    if (ipv6) {
      addresses.add_interface("lo", "::1", true);
      addresses.set("NETWORK_INTERFACE", "lo");
      addresses.set("IPV6_ADDRESS", "::1");
    } else {
      addresses.set("NETWORK_INTERFACE", "127.0.0.1");
      addresses.set("ENABLE_IPV6", "false");
    }
    addresses.set("BIND_ALL_INTERFACES", "false");
    addresses.set("USE_SHARED_PORT", "false");
  }
  void set(const char* name, const char* value) { addresses.set(name, value); }

  AddressWorld addresses{true};
  LogCapture log;
};

// What `ss` lists for a port: "tcp" listeners or "udp" sockets, one
// "address:port" per line.
inline std::string ss_local_addresses(const char* protocol, int port) {
  const std::string command = std::string("ss -Hln") + (protocol[0] == 't' ? "t" : "u") +
                              " 'sport = :" + std::to_string(port) + "' | awk '{print $4}' | sort";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The port a socket reports through getsockname, -1 when it cannot.
inline int bound_port(quarlo::Sock& sock) {
  quarlo::quarlo_sockaddr address;
  if (quarlo::sockaddr_getsockname(sock.get_file_desc(), address) != 0) return -1;
  return address.port_number();
}

}  // namespace quarlo_test
