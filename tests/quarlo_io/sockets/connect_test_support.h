// Peers for connect tests on 127.0.0.1: a listener, and a listener whose
// queue is full so that it drops every further SYN (a port that refuses is
// tests/support/refused_port.h). Everything closes when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "tests/support/address_world.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/refused_port.h"

namespace quarlo_test {

// A ReliSock whose connect fields a test may read.
class ConnectProbe : public quarlo::ReliSock {
 public:
  time_t attempt_limit_value() const { return attempt_limit; }
  time_t retry_time_value() const { return retry_time; }
};

// The settings of a host whose own address is 127.0.0.1.
inline void loopback_host(AddressWorld& world) {
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  world.set("IPV4_ADDRESS", "127.0.0.1");
}

inline int port_of(int fd) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with the given backlog.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(fd, backlog));
    port = port_of(fd);
  }
  ~Listener() {
    if (held >= 0) close(held);
    close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string sinful() const { return "<127.0.0.1:" + std::to_string(port) + ">"; }

  // Fills the accept queue of a backlog-0 listener with one connection that
  // is never accepted: the kernel then drops further SYNs.
  void fill_queue() {
    held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    ASSERT_EQ(0, ::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  }

  int fd = -1;
  int port = 0;
  int held = -1;
};

}  // namespace quarlo_test
