// What the authentication fuzz targets share: a connected pair of TCP
// sockets in one process, and the fuzzer's bytes cut into messages that
// the peer's socket sends framed, from a thread of its own, before it goes.
//
// Input after the first (mode) byte: records of [2-byte big-endian length]
// [that many bytes]; each record is one message body. A short last record
// takes what is left.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/quiet_logging.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace fuzz_auth {

using Message = std::vector<unsigned char>;

inline std::vector<Message> cut_messages(const uint8_t* data, size_t size) {
  std::vector<Message> messages;
  size_t at = 0;
  while (at < size && messages.size() < 64) {
    size_t length = data[at] << 8;
    if (at + 1 < size) length |= data[at + 1];
    at += 2;
    if (at > size) break;
    if (length > size - at) length = size - at;
    messages.emplace_back(data + at, data + at + length);
    at += length;
  }
  return messages;
}

// Sends each message framed, then closes the connection.
inline void send_and_go(quarlo::ReliSock& peer, const std::vector<Message>& messages) {
  for (const Message& message : messages) {
    peer.encode();
    Message copy = message;
    if (!copy.empty() && peer.code_block_ok(copy.data(), static_cast<int>(copy.size())) != 1) break;
    if (!peer.end_of_message()) break;
  }
  peer.close_socket();
}

// Quiet logs, a loopback host, and a fixed configuration; once.
inline void set_up_process() {
  static const bool done = [] {
    fuzz_support::quiet_logging();
    quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
    quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
    quarlo::insert_config_knob("SEC_CLAIMTOBE_USER", "alice");
    return true;
  }();
  (void)done;
}

// client connected to server; false when the host refused.
inline bool connect_pair(quarlo::ReliSock& client, quarlo::ReliSock& server) {
  client.set_timeout_raw(2);
  server.set_timeout_raw(2);
  return client.connect_socketpair(server);
}

[[noreturn]] inline void wrong(const char* what) {
  fprintf(stderr, "authentication read wrong: %s\n", what);
  abort();
}

}  // namespace fuzz_auth
