// Whether the other end of a connection closed it: for tests of servers
// that must drop a client (end of file or a reset; bytes it sent before are
// read and dropped).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quarlo_test {

// Whether the peer closed the connection within the limit (0: what has
// come by now).
inline bool closed_by_peer(int fd, int timeout_ms) {
  char buffer[512];
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace quarlo_test
