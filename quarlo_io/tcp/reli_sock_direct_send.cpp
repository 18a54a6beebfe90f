// Whole packets written straight from the caller's bytes: a blocking
// sender without a cipher puts the headers beside the caller's bytes in
// one gather call, so the body bytes reach the kernel without a copy into
// packet buffers. The bytes on the wire are those of the queued path.
#include <algorithm>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

// Packets per gather call: 1 MiB of bodies, two parts each.
constexpr int kDirectGroup = 256;

}  // namespace

int ReliSock::direct_packet_count(int left) const {
  // Only whole packets that more bytes follow, so the message's last packet
  // (and its end flag) stays with the queued path; only a packet buffer
  // holding nothing but its header; no stream or packet cipher, and no
  // handshake digest still running over the bytes sent.
  const int header_size = send_header_size();
  const int body = kPacketCapacity - header_size;
  const bool digest_running = !encrypting && !send_digest_done && bytes_sent < kMaxBody;
  if (non_blocking || snd_buf->num_used() != header_size || digest_running || cfb_cipher_on() ||
      aes_encrypting() || (snd_mac_mode == 1 && !snd_mac)) {
    return 0;
  }
  const int packets = (left - 1) / body;
  return packets >= kOfferStep ? packets : 0;
}

int ReliSock::emit_direct_packets(const unsigned char* bytes, int packets) {
  const char* peer = peer_for_io();
  // What is queued goes first.
  if (!snd_queue.empty() && write_queued_packets(peer, sock_handle, write_wait_seconds()) != 1) {
    snd_write_failed = true;
    return -1;
  }
  const int header_size = send_header_size();
  const int body = kPacketCapacity - header_size;
  unsigned char headers[kDirectGroup][kMacHeaderSize];
  iovec parts[2 * kDirectGroup];
  int taken = 0;
  while (packets > 0) {
    const int group = std::min(packets, kDirectGroup);
    for (int k = 0; k < group; ++k) {
      const unsigned char* slice = bytes + taken + k * body;
      unsigned char* header = headers[k];
      header[0] = 0;
      put_be32(header + 1, static_cast<uint32_t>(body));
      if (snd_mac_mode == 1) {
        snd_mac->add(slice, static_cast<size_t>(body));
        snd_mac->result_into(header + kHeaderSize);
      }
      parts[2 * k] = {header, static_cast<size_t>(header_size)};
      parts[2 * k + 1] = {const_cast<unsigned char*>(slice), static_cast<size_t>(body)};
    }
    // As with queued packets, each call must finish at least its first
    // part within the socket's time-out.
    iovec* left = parts;
    int count = 2 * group;
    while (count > 0) {
      const int sent =
          quarlo_writev(peer, sock_handle, left, count, static_cast<int>(left[0].iov_len),
                        write_wait_seconds(), false);
      if (sent < 0) {
        static RepeatedLine direct_write_failed{1000, kPeerLineBurst};
        dprintf_repeated(direct_write_failed, D_ALWAYS, "Buf::write(): quarlo_write() failed\n");
        snd_write_failed = true;
        return -1;
      }
      size_t n = static_cast<size_t>(sent);
      while (count > 0 && n >= left[0].iov_len) {
        n -= left[0].iov_len;
        ++left;
        --count;
      }
      if (count > 0) {
        left[0].iov_base = static_cast<char*>(left[0].iov_base) + n;
        left[0].iov_len -= n;
      }
    }
    taken += group * body;
    packets -= group;
  }
  snd_write_failed = false;
  drop_send_digest_when_done();
  return taken;
}

}  // namespace quarlo
