// Plain and MAC packets read straight into the caller's bytes.
//
// While a blocking get_bytes lands a message (rcv_land), each packet's body
// is received into its final place in the caller's area instead of a
// packet buffer. One look at what has arrived (MSG_PEEK) spreads it over
// the area as if the packets that follow were full ones: body, header,
// body, header... Every packet whose header proves that guess right is
// then let go by the socket (MSG_TRUNC) and waits in rcv_pre for its MAC
// check, without another read; the first packet that does not fit the
// guess is read by the usual path. Nothing past the message's last packet
// is ever taken.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

// Packets one look lays out after the body being read (1 MiB: a whole
// message of the largest size most callers read at once).
constexpr int kLookPackets = 256;

}  // namespace

int64_t ReliSock::body_read_due(int timeout) const {
  if (non_blocking || rcv_message_begun) return rcv_message_due;
  return wait_due(timeout);
}

bool ReliSock::landing_takes(int length) const {
  return rcv_land && !aes_encrypting() && !rcv_partial && rcv_ahead_end == rcv_ahead_at &&
         length <= rcv_land_size - rcv_landed;
}

int ReliSock::land_packet(const char* peer, int handle, int timeout, int end_flag, int length) {
  unsigned char mac[kMacLength] = {};
  memcpy(mac, rcv_raw_header + kHeaderSize, sizeof(mac));
  const bool header_follows = end_flag == 0;
  const int got = header_follows ? land_ahead(handle, length) : 0;
  if (got < 0) return 0;
  if (got == 0) {
    const int header_size = receive_header_size();
    const iovec parts[2] = {{rcv_land + rcv_landed, static_cast<size_t>(length)},
                            {rcv_next_header, static_cast<size_t>(header_size)}};
    const int read = quarlo_readv(peer, handle, parts, header_follows ? 2 : 1, length,
                                  body_read_due(timeout), false);
    if (read < 0) {
      static RepeatedLine landing_failed;
      dprintf_repeated(landing_failed, D_ALWAYS, "IO: Packet read failed: read %d of %d\n", 0,
                       length);
      return 0;
    }
    rcv_next_got = read - length;
    rcv_backlog = rcv_next_got == header_size;
  }
  return finish_landed(end_flag, length, mac);
}

int ReliSock::land_ahead(int handle, int length) {
  const int header_size = receive_header_size();
  const int full = kPacketCapacity - header_size;
  unsigned char* into = rcv_land + rcv_landed;
  const int slots = std::min(kLookPackets, (rcv_land_size - rcv_landed - length) / full);
  unsigned char heads[kLookPackets + 1][kMacHeaderSize];
  iovec parts[2 * kLookPackets + 2];
  int count = 0;
  parts[count++] = {into, static_cast<size_t>(length)};
  for (int k = 0; k < slots; ++k) {
    parts[count++] = {heads[k], static_cast<size_t>(header_size)};
    parts[count++] = {into + length + static_cast<size_t>(k) * full, static_cast<size_t>(full)};
  }
  parts[count++] = {heads[slots], static_cast<size_t>(header_size)};
  long seen;
  do {
    seen = quarlo_platform::socket_recv_vector(handle, parts, count, MSG_PEEK | MSG_DONTWAIT);
  } while (seen < 0 && errno == EINTR);
  // This body and the next header not all there yet: the plain read waits.
  if (seen < int64_t{length} + header_size) return 0;

  int64_t take = int64_t{length} + header_size;
  int in_hand = 0;  // the header after the last packet taken, or -1
  for (int k = 0; k < slots; ++k) {
    const unsigned char* h = heads[k];
    const auto flag = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(h[0])));
    const uint32_t body = get_be32(h + 1);
    // Anything else is left to the usual path, which refuses what it must.
    if (flag > kMaxEndFlag || body < 1 ||
        (flag == 0 ? body != static_cast<uint32_t>(full) : body > static_cast<uint32_t>(full))) {
      break;
    }
    if (take + body > seen) break;
    LandedHeader landed = {static_cast<int>(flag), static_cast<int>(body), {}};
    if (header_size == kMacHeaderSize) memcpy(landed.mac, h + kHeaderSize, sizeof(landed.mac));
    rcv_pre.push_back(landed);
    take += body;
    in_hand = -1;
    if (flag != 0 || take + header_size > seen) break;
    take += header_size;
    in_hand = k + 1;
  }
  if (in_hand >= 0) memcpy(rcv_next_header, heads[in_hand], static_cast<size_t>(header_size));
  rcv_next_got = in_hand >= 0 ? header_size : 0;
  rcv_backlog = false;

  long dropped;
  do {
    dropped = quarlo_platform::socket_recv(handle, nullptr, static_cast<size_t>(take),
                                           MSG_TRUNC | MSG_DONTWAIT);
  } while (dropped < 0 && errno == EINTR);
  if (dropped != take) {
    dprintf(D_ALWAYS, "IO: Packet read failed: %ld of %lld bytes seen could be taken\n", dropped,
            static_cast<long long>(take));
    rcv_pre.clear();
    rcv_pre_at = 0;
    rcv_next_got = 0;
    return -1;
  }
  return length;
}

int ReliSock::take_landed_packet() {
  const LandedHeader landed = rcv_pre[rcv_pre_at++];
  if (rcv_pre_at == rcv_pre.size()) {
    rcv_pre.clear();
    rcv_pre_at = 0;
  }
  if (!message_has_room_for(landed.length)) return 0;
  return finish_landed(landed.end_flag, landed.length, landed.mac);
}

int ReliSock::finish_landed(int end_flag, int length, const unsigned char* mac) {
  drop_recv_digest_when_done();
  if (rcv_mac_mode == 1) {
    if (rcv_mac) rcv_mac->add(rcv_land + rcv_landed, static_cast<size_t>(length));
    if (!rcv_mac || !rcv_mac->verify(mac)) {
      static RepeatedLine landed_mac_failed{1000, kPeerLineBurst};
      dprintf_repeated_if(rcv_unauthenticated, landed_mac_failed, D_ALWAYS,
                          "IO: Message Digest/MAC verification failed!\n");
      return 0;
    }
  }
  rcv_landed += length;
  rcv_message_bytes += length;
  if (end_flag != 0) {
    rcv_ready = true;
    rcv_message_begun = false;
    rcv_message_due = 0;
  }
  return 1;
}

void ReliSock::end_landing() {
  rcv_land = nullptr;
  rcv_land_size = rcv_landed = 0;
  rcv_pre.clear();
  rcv_pre_at = 0;
}

}  // namespace quarlo
