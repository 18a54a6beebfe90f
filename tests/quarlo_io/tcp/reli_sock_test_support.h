// TCP sockets for framing tests: ReliSocks adopting the ends of a real
// loopback connection, and a raw peer that reads and writes packet bytes
// itself. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "tests/support/loopback_pair.h"

namespace quarlo_test {

using Bytes = std::vector<unsigned char>;

constexpr int kWaitMs = 10000;
constexpr int kSocketTimeout = 10;

// A ReliSock that can be marked connected, as an accepted socket is.
class TestReliSock : public quarlo::ReliSock {
 public:
  void mark_connected() { _state = sock_connected; }
};

// Makes sock own fd (a connected TCP socket) with a bounded time-out.
inline void adopt(quarlo::ReliSock& sock, int fd, int timeout = kSocketTimeout) {
  sock.set_timeout_raw(timeout);
  ASSERT_EQ(1, sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, fd));
}

// Two ReliSocks on the two ends of one loopback connection.
struct ReliPair {
  ReliPair() {
    adopt(a, loop.ours);
    adopt(b, loop.peer);
    a.mark_connected();
    b.mark_connected();
    loop.ours = loop.peer = -1;
  }
  LoopbackPair loop;
  TestReliSock a;
  TestReliSock b;
};

// A ReliSock against a raw peer.
struct ReliAndRaw {
  ReliAndRaw() {
    adopt(sock, loop.ours);
    sock.mark_connected();
    raw = loop.peer;
    loop.ours = -1;
  }
  void send_raw(const Bytes& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Exactly n bytes from the wire, or fewer when the wait ran out.
  Bytes recv_raw(size_t n) const {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd item = {raw, POLLIN, 0};
      if (poll(&item, 1, kWaitMs) != 1) break;
      const ssize_t r = recv(raw, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Bytes waiting unread on the socket's own end.
  int unread_on_sock() const {
    char scratch[64];
    const ssize_t r = recv(sock.get_file_desc(), scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 ? 0 : static_cast<int>(r);
  }
  LoopbackPair loop;
  TestReliSock sock;
  int raw = -1;
};

inline Bytes header(int end_flag, uint32_t length) {
  return {static_cast<unsigned char>(end_flag), static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
}

inline uint32_t length_of(const Bytes& header_bytes) {
  return (uint32_t{header_bytes[1]} << 24) | (uint32_t{header_bytes[2]} << 16) |
         (uint32_t{header_bytes[3]} << 8) | header_bytes[4];
}

// n bytes that differ from position to position.
inline Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& byte : out) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  return out;
}

inline quarlo::CryptKey key_of(int protocol, int length, unsigned seed = 7) {
  const Bytes bytes = pattern(static_cast<size_t>(length), seed);
  return quarlo::CryptKey(bytes.data(), length, protocol, 0);
}

inline bool wait_readable(int fd) {
  pollfd item = {fd, POLLIN, 0};
  return poll(&item, 1, kWaitMs) == 1;
}

inline bool wait_writable(int fd) {
  pollfd item = {fd, POLLOUT, 0};
  return poll(&item, 1, kWaitMs) == 1;
}

// Sends one message of raw bytes and ends it.
inline bool send_message(quarlo::ReliSock& sock, const Bytes& body) {
  sock.encode();
  Bytes copy = body;
  return sock.code_block_ok(copy.data(), static_cast<int>(copy.size())) == 1 &&
         sock.end_of_message() == 1;
}

// Reads one message of n raw bytes and ends it; empty on failure.
inline Bytes receive_message(quarlo::ReliSock& sock, size_t n) {
  sock.decode();
  Bytes out(n);
  if (sock.code_block_ok(out.data(), static_cast<int>(n)) != 1 || sock.end_of_message() != 1) {
    return {};
  }
  return out;
}

}  // namespace quarlo_test
