// What the socket benchmarks share: a connected loopback TCP pair, and the
// time a writer thread and a reader (on the calling thread) take together.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace bench_support {

// Exits when the host refuses the pair.
inline void loopback_pair(int& a, int& b) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("listener");
    exit(1);
  }
  a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    perror("connect");
    exit(1);
  }
  b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
}

inline double seconds_of(const std::function<void()>& writer, const std::function<void()>& reader) {
  const auto start = std::chrono::steady_clock::now();
  std::thread write_side(writer);
  reader();
  write_side.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
