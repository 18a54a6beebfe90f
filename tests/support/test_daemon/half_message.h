// The start of a message and nothing more, for roles that play a peer
// stopping half-way: a packet header promising 64 bytes, and 8 of them.
// The bytes go straight to the socket, so that they stand for any framing
// (plain, MAC or encrypted): a reader waits for the rest whatever it
// expects.
#pragma once

#include <sys/socket.h>

#include "quarlo_io/sockets/sock.h"

namespace quarlo_test {

inline bool send_half_message(quarlo::Stream* stream) {
  auto* sock = dynamic_cast<quarlo::Sock*>(stream);
  static const char kHalf[] = {1, 0, 0, 0, 64, 'h', 'a', 'l', 'f', ' ', 'o', 'f', ' '};
  return sock && ::send(sock->get_file_desc(), kHalf, sizeof kHalf, MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(sizeof kHalf);
}

}  // namespace quarlo_test
