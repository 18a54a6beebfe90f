// A port on 127.0.0.1 that refuses connections for as long as the object
// lives. The port stays bound, without a listener and without
// SO_REUSEADDR, so no other socket of the machine can take its number
// meanwhile. A port that is bound, read and let go at once can be handed
// straight back by the host to the connecting client's own bind, and a
// client bound to the very port it connects to connects to itself: the
// test then sees its own bytes in place of a refusal.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/loopback_pair.h"

namespace quarlo_test {

class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { release(); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  // "<127.0.0.1:port>"
  std::string address() const { return "<127.0.0.1:" + std::to_string(port_) + ">"; }
  // Lets the number go, for a server that is to come up on it.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quarlo_test
