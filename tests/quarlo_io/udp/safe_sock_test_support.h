// UDP tests: datagrams built byte by byte, and a raw UDP socket on
// 127.0.0.1 that plays the other peer. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/udp/safe_msg.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"

namespace quarlo_test {

using Bytes = std::vector<unsigned char>;

inline void append16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

inline void append32(Bytes& out, uint32_t value) {
  append16(out, value >> 16);
  append16(out, value);
}

inline void append_text(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A fragment datagram: the 25-byte header and data; the length field is the
// data's size.
inline Bytes fragment(const quarlo::UdpMessageId& id, int sequence, bool last, const Bytes& data) {
  Bytes out;
  append_text(out, "MaGic6.0");
  out.push_back(last ? 1 : 0);
  append16(out, static_cast<uint32_t>(sequence));
  append16(out, static_cast<uint32_t>(data.size()));
  append32(out, id.address_part);
  append16(out, static_cast<uint32_t>(id.process_part));
  append32(out, id.time_part);
  append16(out, static_cast<uint32_t>(id.number_part));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A security header with the given fields as they stand (lengths need not
// match the texts).
inline Bytes security_header(int flags, int mac_id_length, int enc_id_length,
                             const std::string& mac_id, const Bytes& mac,
                             const std::string& enc_id) {
  Bytes out;
  append_text(out, "CRAP");
  append16(out, static_cast<uint32_t>(flags));
  append16(out, static_cast<uint32_t>(mac_id_length));
  append16(out, static_cast<uint32_t>(enc_id_length));
  append_text(out, mac_id);
  out.insert(out.end(), mac.begin(), mac.end());
  append_text(out, enc_id);
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes byte_pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return out;
}

inline quarlo::CryptKey udp_key(int protocol, int length, unsigned char first = 0x31) {
  Bytes bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return quarlo::CryptKey(bytes.data(), length, protocol, 0);
}

inline uint32_t read32(const unsigned char* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
inline uint32_t read16(const unsigned char* at) { return (uint32_t{at[0]} << 8) | at[1]; }

// A raw UDP socket bound to 127.0.0.1 on a port of the kernel's choice.
class RawUdp {
 public:
  RawUdp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    port = port_of(fd);
    int size = 1 << 21;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~RawUdp() { close(fd); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  void send_to(int target_port, const Bytes& datagram) const {
    const sockaddr_in target = loopback_address(target_port);
    ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
              sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
  }

  // The next datagram, or an empty one when none came within wait_ms.
  Bytes receive(int wait_ms = 5000) const {
    pollfd item = {fd, POLLIN, 0};
    if (poll(&item, 1, wait_ms) != 1) return {};
    Bytes out(65536);
    const ssize_t got = recv(fd, out.data(), out.size(), 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  int fd = -1;
  int port = 0;
};

}  // namespace quarlo_test
