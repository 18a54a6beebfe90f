// Whole messages taken from the socket at once: a command and its body sent
// together come in with one look and one receive, where reading each
// packet's header and then its body would take four receives.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/sockets/socket_calls.h"

namespace quarlo {

int ReliSock::take_arrived_messages(int most, int64_t only_after_command) {
  // Only between messages, with nothing of the next one read yet.
  if (most <= 0 || sock_handle < 0 || listening_for_connections() || rcv_ready || rcv_partial ||
      rcv_header_got != 0 || rcv_next_got != 0 || rcv_pre_at < rcv_pre.size() ||
      rcv_message_bytes != 0 || rcv_ahead_end > rcv_ahead_at) {
    return 0;
  }
  const int header_size = receive_header_size();
  unsigned char look[kMostTakenBytes];
  iovec part = {look, sizeof look};
  long seen;
  do {
    seen = quarlo_platform::socket_recv_vector(sock_handle, &part, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (seen < 0 && errno == EINTR);
  if (seen <= 0) return 0;
  // The end of the last whole message within the look. A header the
  // framing would refuse ends the walk: the framing reads it from the
  // socket and refuses it as ever.
  long take = 0;
  int messages = 0;
  for (long at = 0; messages < most && at + header_size <= seen;) {
    if (messages == 1 && only_after_command >= 0) {
      // A number goes on the wire as 8 bytes, most significant first.
      const unsigned char* first_body = look + header_size;
      if (get_be32(look + 1) < 8 || (static_cast<int64_t>(get_be32(first_body)) << 32 |
                                     get_be32(first_body + 4)) != only_after_command) {
        break;
      }
    }
    const unsigned char* header = look + at;
    const auto flag = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(header[0])));
    const uint32_t length = get_be32(header + 1);
    if (flag > kMaxEndFlag || length > kMaxBody || length < 1) break;
    const long end = at + header_size + static_cast<long>(length);
    if (end > seen) break;
    at = end;
    if (flag != 0) {
      take = end;
      ++messages;
    }
  }
  if (messages == 0) return 0;
  SharedBlock block(new (std::nothrow) char[static_cast<size_t>(take)]);
  if (!block) return 0;
  long got;
  do {
    got = quarlo_platform::socket_recv(sock_handle, block.get(), static_cast<size_t>(take),
                                       MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  // The bytes were there a moment ago and this socket has one reader: a
  // shorter receive leaves the rest to the framing's reads.
  if (got <= 0) return 0;
  rcv_ahead = std::move(block);
  rcv_ahead_small = true;
  rcv_ahead_lent = false;
  rcv_ahead_at = 0;
  rcv_ahead_end = static_cast<size_t>(got);
  return got == take ? messages : 0;
}

}  // namespace quarlo
