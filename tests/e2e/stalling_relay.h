// A relay between one client and a daemon that stalls one of the client's
// messages after its first 8 bytes: for tests of a daemon that must not be
// held up by a client that stops in the middle of a message.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/local_servers.h"

namespace quarlo_test {

// Relays one connection from a client to the daemon, cutting the first
// packet of the client's message number stalled_message (0: the first, the
// command) after 8 bytes into a packet of its own, marked as not the last:
// the daemon gets those bytes and waits for the rest of the message, which
// the relay holds back until release(). Everything else passes as it comes,
// the client's earlier messages packet by packet. Every wait is bounded.
class StallingRelay {
 public:
  explicit StallingRelay(int daemon_port, int stalled_message = 0)
      : daemon_port_(daemon_port), stalled_message_(stalled_message) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening =
        listener_ >= 0 &&
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) {
      port_ = ntohs(address.sin_port);
      worker_ = std::thread([this] { run(); });
    }
  }
  ~StallingRelay() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (int fd : {listener_, client_, daemon_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }
  // Whether the daemon has been sent the stalled message's first bytes.
  bool stalled() const { return stalled_; }
  void release() { released_ = true; }

 private:
  // Waits up to 50 ms for fd to be readable; appends what came to buffer.
  // False at end of file or on an error.
  static bool read_some(int fd, std::string& buffer) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) return true;
    char bytes[4096];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    buffer.append(bytes, static_cast<size_t>(n));
    return true;
  }

  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto in_time = [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; };
    pollfd waiting{listener_, POLLIN, 0};
    while (in_time() && ::poll(&waiting, 1, 50) == 0) {
    }
    if (!in_time()) return;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    daemon_ = quarlo_test::connect_to_loopback(daemon_port_, 10);
    if (client_ < 0 || daemon_ < 0) return;

    // Packets: the end flag, four bytes of length, the body. The earlier
    // messages pass whole, the daemon's answers as they come, until the
    // first packet of the stalled message is here.
    std::string held;
    size_t whole = 0;
    int message = 0;
    while (in_time()) {
      std::string to_client;
      if (!read_some(client_, held) || !read_some(daemon_, to_client)) return;
      if (!quarlo_test::send_bytes(client_, to_client)) return;
      while ((whole = packet_size(held)) != 0 && held.size() >= whole &&
             message < stalled_message_) {
        if (!quarlo_test::send_bytes(daemon_, held.substr(0, whole))) return;
        if (held[0] != 0) ++message;
        held.erase(0, whole);
      }
      if (message == stalled_message_ && whole != 0 && held.size() >= whole) break;
    }
    if (!in_time() || whole < 5 + 8) return;
    const unsigned char end_flag = static_cast<unsigned char>(held[0]);
    const std::string body = held.substr(5, whole - 5);
    if (!quarlo_test::send_bytes(daemon_, quarlo_test::packet(0, body.substr(0, 8)))) return;
    stalled_ = true;
    held = quarlo_test::packet(end_flag, body.substr(8)) + held.substr(whole);
    while (in_time() && !released_) {
      if (!read_some(client_, held)) return;
    }
    if (!in_time() || !quarlo_test::send_bytes(daemon_, held)) return;

    // From here on, both ways as the bytes come.
    while (in_time()) {
      std::string to_daemon, to_client;
      if (!read_some(client_, to_daemon) || !read_some(daemon_, to_client)) return;
      if (!quarlo_test::send_bytes(daemon_, to_daemon)) return;
      if (!quarlo_test::send_bytes(client_, to_client)) return;
    }
  }

  // The whole size of the packet at the front of bytes; 0 before its header.
  static size_t packet_size(const std::string& bytes) {
    if (bytes.size() < 5) return 0;
    uint32_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    return 5 + static_cast<size_t>(length);
  }

  const int daemon_port_;
  const int stalled_message_;
  int listener_ = -1;
  int client_ = -1;
  int daemon_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> released_{false};
  std::thread worker_;
};

}  // namespace quarlo_test
