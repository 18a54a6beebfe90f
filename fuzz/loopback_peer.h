// What the fuzz targets of the TCP socket share: the input's bytes written
// by a peer into a fresh loopback connection, which a ReliSock reads.
//
// The peer writes everything after the input's first byte and then shuts
// its side down, so a reader that wants more sees the end rather than a
// wait; the socket's time-out bounds the rest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "fuzz/quiet_logging.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace fuzz_support {

// A connected loopback pair; false when the host refused one.
inline bool loopback_pair(int& reader, int& writer) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool ok = listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  writer = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && writer >= 0 &&
       connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  reader = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (listener >= 0) close(listener);
  if (reader < 0 && writer >= 0) close(writer);
  return reader >= 0;
}

// The same key bytes for every input, so that a corpus stays meaningful.
inline quarlo::CryptKey fixed_key(int protocol, int length) {
  unsigned char bytes[32];
  for (int i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  return quarlo::CryptKey(bytes, length, protocol, 0);
}

// Runs read on a ReliSock (time-out 5 s) while a peer writes data[1...].
// read configures the socket before it reads anything.
inline void read_from_peer(const uint8_t* data, size_t size,
                           const std::function<void(quarlo::ReliSock&)>& read) {
  int reader_fd = -1;
  int writer_fd = -1;
  if (size < 1 || !loopback_pair(reader_fd, writer_fd)) return;
  {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(5);
    sock.assign(quarlo::ADDRESS_PROTOCOL_IPV4, reader_fd);
    std::thread writer([&] {
      for (size_t at = 1; at < size;) {
        const ssize_t sent = send(writer_fd, data + at, size - at, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<size_t>(sent);
      }
      shutdown(writer_fd, SHUT_WR);
    });
    read(sock);
    // The reader is done: a writer still sending sees the connection go.
    sock.close_socket();
    writer.join();
  }
  close(writer_fd);
}

// AES-GCM with the fixed key, and fixed handshake digests: bytes 0-31 0x11
// for what the reader sent, bytes 32-63 0x22 for what it received.
inline void use_fixed_aes_gcm(quarlo::ReliSock& sock) {
  static const std::string digests =
      "1*1*0*0*64*" + std::string(64, '1') + std::string(64, '2') + "*";
  sock.restore_msg_info(digests.c_str());
  const quarlo::CryptKey key = fixed_key(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  sock.configure_crypto(true, &key, nullptr);
}

// What protects a connection read by read_from_peer, chosen by the input's
// first byte: 1 the stream protection a target names (a MAC, or Blowfish
// encryption), 2 AES-GCM, anything else nothing.
enum class StreamProtection { kMac, kBlowfish };
inline void protect_by_first_byte(quarlo::ReliSock& sock, uint8_t first, StreamProtection kind) {
  switch (first % 4) {
    case 1:
      if (kind == StreamProtection::kMac) {
        const quarlo::CryptKey key = fixed_key(quarlo::CRYPT_PROTOCOL_NONE, 16);
        sock.configure_mac(true, &key, nullptr);
      } else {
        const quarlo::CryptKey key = fixed_key(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
        sock.configure_crypto(true, &key, nullptr);
      }
      break;
    case 2: use_fixed_aes_gcm(sock); break;
    default: break;
  }
}

}  // namespace fuzz_support
