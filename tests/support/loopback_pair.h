// A connected TCP pair on 127.0.0.1, made with the host's calls, for tests
// of code that reads and writes sockets. Both ends close when it goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quarlo_test {

// 127.0.0.1 with the port.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

class LoopbackPair {
 public:
  LoopbackPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~LoopbackPair() {
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  void peer_sends(const char* text) const {
    ASSERT_EQ(static_cast<ssize_t>(strlen(text)), send(peer, text, strlen(text), MSG_NOSIGNAL));
  }
  // The peer goes away: orderly, or by reset (SO_LINGER 0).
  void close_peer(bool reset) {
    if (reset) {
      linger now = {1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    }
    close(peer);
    peer = -1;
  }
  // Waits until our end has something to report (data, end or error).
  void await_readable() const {
    pollfd item = {ours, POLLIN, 0};
    ASSERT_EQ(1, poll(&item, 1, 10000));
  }
  bool ours_is_nonblocking() const { return (fcntl(ours, F_GETFL) & O_NONBLOCK) != 0; }

  int ours = -1;
  int peer = -1;
};

}  // namespace quarlo_test
