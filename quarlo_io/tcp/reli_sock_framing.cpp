// Messages over TCP: packets out and in, ends of messages, the handshake
// digests and AES-GCM packets.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/handshake_digest.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/sockets/read_ahead_blocks.h"
#include "quarlo_io/sockets/spare_packets.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr int kAadLength = 2 * HandshakeDigest::kLength + ReliSock::kHeaderSize;
constexpr int64_t kFramingNanosecondsPerSecond = 1000000000;
// The bound on the bytes of one incoming message when TCP_MAX_MESSAGE_SIZE
// is not set; bulk and file transfers do not go through message buffering.
constexpr long long kDefaultMessageLimit = 64LL * 1024 * 1024;

// Restores a socket's non-blocking flag on every way out.
class NonBlockingFor {
 public:
  NonBlockingFor(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
  ~NonBlockingFor() { flag_ = saved_; }
  NonBlockingFor(const NonBlockingFor&) = delete;
  NonBlockingFor& operator=(const NonBlockingFor&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

// ---- small questions -----------------------------------------------------------

bool ReliSock::aes_cipher_installed() const {
  return crypto_state_ && crypto_state_->key().protocol() == CRYPT_PROTOCOL_AESGCM;
}

bool ReliSock::aes_encrypting() const { return encrypting && aes_cipher_installed(); }

bool ReliSock::cfb_cipher_on() const {
  if (!encrypting || !crypto_state_) return false;
  const int protocol = crypto_state_->key().protocol();
  return protocol == CRYPT_PROTOCOL_BLOWFISH || protocol == CRYPT_PROTOCOL_3DES;
}

int64_t ReliSock::unread_in_chain() const {
  int64_t unread = 0;
  for (const Buf* buf = rcv_chain.current(); buf; buf = buf->next()) unread += buf->num_untouched();
  return unread;
}

const char* ReliSock::peer_for_io() { return peer_text(); }

int64_t ReliSock::bytes_left_in_message() { return rcv_ready ? unread_in_chain() : -1; }

bool ReliSock::message_holds(int64_t n) {
  if (!rcv_ready) return false;
  // A message of many packets is a long chain: walking all of it for each
  // string made reading a message cost its packets times its strings.
  int64_t unread = 0;
  for (const Buf* buf = rcv_chain.current(); buf && unread < n; buf = buf->next()) {
    unread += buf->num_untouched();
  }
  return unread >= n;
}

bool ReliSock::message_consumed() { return rcv_ready && unread_in_chain() == 0; }

// ---- writing ---------------------------------------------------------------------

bool ReliSock::run_stream_cipher(const unsigned char* in, int n, unsigned char* out,
                                 bool encrypting) {
  auto* stream = dynamic_cast<Quarlo_Crypt_Cfb64*>(crypto_);
  return stream && stream->transform(crypto_state_, in, n, out, encrypting);
}

int ReliSock::append_to_packet(const unsigned char* bytes, int n, bool force) {
  if (force && snd_buf->num_free() < n) snd_buf->grow(snd_buf->num_used() + n);
  const int count = std::min(n, snd_buf->num_free());
  if (count <= 0) return 0;
  if (cfb_cipher_on()) {
    // The stream runs over the bytes in the order they reach the wire, so
    // enciphering each piece as it is packed gives the same bytes as
    // enciphering the whole block first.
    if (!run_stream_cipher(bytes, count, reinterpret_cast<unsigned char*>(snd_buf->tail()), true)) {
      dprintf(D_SECURITY, "Encryption failed\n");
      return -1;
    }
    snd_buf->extend(count);
    return count;
  }
  return snd_buf->put_max(bytes, count);
}

int ReliSock::emit_bytes(const void* data, int n) {
  if (n < 0 || (!data && n > 0)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (n > 0 && cfb_cipher_on() && !dynamic_cast<Quarlo_Crypt_Cfb64*>(crypto_)) {
    dprintf(D_SECURITY, "Encryption failed\n");
    return -1;
  }

  ignore_next_encode_eom = 0;
  int taken = 0;
  while (taken < n) {
    if (snd_buf->num_used() >= kPacketCapacity) {
      const int sent = snd_packet(peer_for_io(), sock_handle, 0, write_wait_seconds());
      if (sent == 0) return -1;
      if (sent == 3) {
        // An earlier packet still blocks: this one grows, but never past
        // what the peer accepts.
        const int64_t body = int64_t{snd_buf->num_used()} - send_header_size() + (n - taken);
        if (body > kMaxBody || ciphertext_size(static_cast<int>(body)) > kMaxBody) {
          dprintf(D_ALWAYS,
                  "IO: Pending packet would exceed the %d-byte limit (%lld bytes); send "
                  "refused.\n",
                  kMaxBody, static_cast<long long>(body));
          return -1;
        }
        if (append_to_packet(bytes + taken, n - taken, true) < 0) return -1;
        taken = n;
        write_pending = true;
        break;
      }
    }
    if (snd_buf->num_used() == 0) {
      // Room for the header; in MAC mode its code is filled when sent.
      static const unsigned char zeros[kMacHeaderSize] = {};
      snd_buf->put_force(zeros, send_header_size());
    }
    if (const int packets = direct_packet_count(n - taken)) {
      const int sent = emit_direct_packets(bytes + taken, packets);
      if (sent < 0) return -1;
      taken += sent;
      continue;
    }
    const int room = kPacketCapacity - snd_buf->num_used();
    if (direct_sealing_fits(room, n - taken)) {
      // A whole packet that more bytes follow: sealed straight from the
      // caller's bytes into the packet for the wire, as it would be sealed
      // from snd_buf.
      if (send_packet_of(peer_for_io(), sock_handle, 0, write_wait_seconds(), bytes + taken,
                         room) != 1) {
        return -1;
      }
      taken += room;
      continue;
    }
    const int added = append_to_packet(bytes + taken, std::min(room, n - taken), false);
    if (added < 0) return -1;
    taken += added;
  }
  bytes_sent += n;
  return n;
}

int ReliSock::write_queued_packets(const char* peer, int handle, int timeout) {
  if (non_blocking) {
    const int result = snd_queue.write_some(peer, handle);
    return result < 0 ? 0 : (result == 1 ? 1 : 2);
  }
  return snd_queue.write_all(peer, handle, timeout) == 1 ? 1 : 0;
}

int ReliSock::write_held_output() {
  if (!output_held || snd_queue.empty()) return 1;
  // Blocking whatever the caller's mode: the held messages are whole, and
  // the peer reads them before it answers.
  const int written = snd_queue.write_all(peer_for_io(), sock_handle, write_wait_seconds());
  snd_write_failed = written != 1;
  if (snd_write_failed) {
    snd_buf->reset();
    return 0;
  }
  snd_queue.release_spares();
  return 1;
}

int ReliSock::release_held_output() {
  const int written = write_held_output();
  output_held = false;
  return written;
}

int ReliSock::snd_finish_stash(const char* peer, int handle, int timeout) {
  if (snd_queue.empty()) return 1;
  dprintf(D_NETWORK, "Finishing packet with non-blocking %d.\n", non_blocking ? 1 : 0);
  return write_queued_packets(peer, handle, timeout);
}

bool ReliSock::direct_sealing_fits(int room, int left) const {
  // Only a packet holding nothing but its header, which a blocking sender
  // fills and sends whole before it takes the next bytes.
  return left > room && room == kPacketCapacity - kHeaderSize && !non_blocking &&
         snd_mac_mode != 1 && aes_encrypting();
}

int ReliSock::snd_packet(const char* peer, int handle, int end_flag, int timeout) {
  return send_packet_of(peer, handle, end_flag, timeout, nullptr, 0);
}

int ReliSock::send_packet_of(const char* peer, int handle, int end_flag, int timeout,
                             const unsigned char* body, int body_length) {
  // A non-blocking sender first finishes what an earlier write left; a
  // blocking one sends this packet behind it in the same batch.
  if (non_blocking) {
    const int stash = snd_finish_stash(peer, handle, timeout);
    if (stash == 2) return 3;
    if (stash == 0) return 0;
  }

  const int header_size = send_header_size();
  unsigned char header[kMacHeaderSize] = {};
  if (!body) {
    body = reinterpret_cast<const unsigned char*>(snd_buf->area()) + header_size;
    body_length = snd_buf->num_used() - header_size;
  }
  if (body_length < 0) return 0;
  header[0] = static_cast<unsigned char>(end_flag);
  put_be32(header + 1, static_cast<uint32_t>(body_length));

  if (!encrypting && !send_digest_done && bytes_sent < kMaxBody) {
    if (!send_md) {
      const char* failure = nullptr;
      send_md = HandshakeDigest::create(&failure);
      if (!send_md) {
        dprintf(D_NETWORK, "%s", failure);
        return 0;
      }
    }
    if (dprintf_category_enabled(D_NETWORK)) {
      dprintf(D_NETWORK, "Send Header contents: %s\n",
              hex_text(header, header_size, false).c_str());
    }
    // The MAC field is not computed yet: it enters the digest as zeros.
    if (!send_md->add(header, static_cast<size_t>(header_size)) ||
        !send_md->add(body, static_cast<size_t>(body_length))) {
      dprintf(D_NETWORK, "IO: Failed to update the message digest.\n");
      return 0;
    }
    dprintf(D_NETWORK, "AESGCM: Send digest added %u + %d bytes \n",
            static_cast<unsigned>(header_size), body_length);
  }

  std::unique_ptr<Buf> packet;
  if (aes_encrypting()) {
    packet = seal_packet(header, header_size, body, body_length);
    if (!packet) return 0;
    snd_buf->reset();
  }
  drop_send_digest_when_done();

  Buf& finished = packet ? *packet : *snd_buf;
  if (snd_mac_mode == 1) {
    if (!snd_mac || !finished.compute_mac(header + kHeaderSize, snd_mac.get())) {
      dprintf(D_ALWAYS, "IO: Failed to compute Message Digest/MAC\n");
      return 0;
    }
  }
  finished.set_header(header, header_size);
  if (!packet) {
    packet = std::move(snd_buf);
    snd_buf = snd_queue.fresh(this);
  }
  snd_queue.push(std::move(packet));
  // A held message waits for the rest of its turn (hold_output).
  if (output_held && end_flag != 0 && !non_blocking && !snd_write_failed) return 1;

  // A blocking sender lets packets gather until a batch is full or the
  // message ends: the peer reads nothing of a message before its last
  // packet anyway. A full batch goes out as far as the socket takes it
  // now; the sender waits only when the queue is at its bound.
  if (!non_blocking && end_flag == 0 && !snd_write_failed) {
    const int queued = snd_queue.packet_count();
    if (queued < kBatchPackets) return 1;
    if (queued < kMostQueuedPackets) {
      if (queued % kOfferStep != 0) return 1;
      if (snd_queue.write_some(peer, handle) >= 0) return 1;
      snd_write_failed = true;
      snd_buf->reset();
      return 0;
    }
  }
  const int written = write_queued_packets(peer, handle, timeout);
  snd_write_failed = written == 0;
  if (written == 0) {
    snd_buf->reset();
    return 0;
  }
  if (written == 2) {
    dprintf(D_NETWORK, "Stashing packet for later due to non-blocking request.\n");
    return 2;
  }
  // A finished message gives its storage back.
  if (end_flag) snd_queue.release_spares();
  return 1;
}

std::unique_ptr<Buf> ReliSock::seal_packet(unsigned char* header, int header_size,
                                           const unsigned char* body, int body_length) {
  const int sealed_length = ciphertext_size(body_length);
  put_be32(header + 1, static_cast<uint32_t>(sealed_length));

  unsigned char aad[kAadLength];
  const unsigned char* aad_bytes = header;
  int aad_length = header_size;
  if (!send_digest_done) {
    send_digest_done = true;
    if (!fill_handshake_aad(true, aad)) return nullptr;
    memcpy(aad + 2 * HandshakeDigest::kLength, header, kHeaderSize);
    aad_bytes = aad;
    aad_length = kAadLength;
    if (dprintf_category_enabled(D_NETWORK)) {
      dprintf(D_NETWORK, "Sending AAD with handshake digest %s\n",
              hex_text(aad, kAadLength, true).c_str());
    }
  }

  // Sealed straight into the packet that goes to the wire.
  std::unique_ptr<Buf> sealed = snd_queue.fresh(this);
  sealed->reset();
  if (sealed->capacity() < header_size + sealed_length) sealed->grow(header_size + sealed_length);
  sealed->put_force(header, header_size);
  if (!Quarlo_Crypt_AESGCM::encrypt(
          crypto_state_, &crypto_state_->stream_state(), aad_bytes, aad_length, body, body_length,
          reinterpret_cast<unsigned char*>(sealed->tail()), sealed_length)) {
    dprintf(D_SECURITY, "IO: Failed to encrypt packet\n");
    return nullptr;
  }
  sealed->extend(sealed_length);
  return sealed;
}

bool ReliSock::fill_handshake_aad(bool sending, unsigned char aad[64]) {
  constexpr int kDigest = HandshakeDigest::kLength;
  if (final_mds.size() < 2 * kDigest) final_mds.resize(2 * kDigest, 0);
  unsigned char* sent_slot = final_mds.data();
  unsigned char* received_slot = final_mds.data() + kDigest;
  const uint32_t failure_flags = sending ? D_NETWORK : D_ALWAYS;

  // One digest of the AAD: the kept final value, else the running digest's
  // value now, else zeros.
  auto settle = [&](bool& final_flag, unsigned char* slot, const HandshakeDigest* digest,
                    const char* failure, const char* zeros_line, const char* success_line) {
    if (!final_flag) {
      if (digest) {
        if (!digest->final_value(slot)) {
          dprintf(failure_flags, "%s", failure);
          return false;
        }
        dprintf(D_NETWORK_VERBOSE, "%s", success_line);
      } else {
        memset(slot, 0, kDigest);
        dprintf(D_NETWORK_VERBOSE, zeros_line, static_cast<unsigned>(kDigest));
      }
      final_flag = true;
    }
    return true;
  };

  if (sending) {
    if (!settle(final_send_digest, sent_slot, send_md.get(),
                "IO: Failed to compute final message digest.\n",
                "Setting first digest in AAD to %u 0's\n",
                "Successfully set first digest in AAD\n") ||
        !settle(final_recv_digest, received_slot, recv_md.get(),
                "IO: Failed to compute final receive message digest.\n",
                "Setting second digest in AAD to %u 0's\n",
                "Successfully set second digest in AAD when sending\n")) {
      return false;
    }
    memcpy(aad, sent_slot, kDigest);
    memcpy(aad + kDigest, received_slot, kDigest);
  } else {
    if (!settle(final_recv_digest, received_slot, recv_md.get(),
                "IO: Failed to compute final received message digest.\n",
                "Setting first digest in AAD to %u 0's\n",
                "Successfully set first digest in AAD\n") ||
        !settle(final_send_digest, sent_slot, send_md.get(),
                "IO: Failed to compute final send message digest.\n",
                "Setting second digest in AAD to %u 0's\n",
                "Successfully set second digest in AAD\n")) {
      return false;
    }
    memcpy(aad, received_slot, kDigest);
    memcpy(aad + kDigest, sent_slot, kDigest);
  }
  return true;
}

void ReliSock::drop_send_digest_when_done() {
  if (!send_md) return;
  const bool other_cipher = encrypting && crypto_state_ && !aes_cipher_installed();
  if (other_cipher || (recv_digest_done && send_digest_done) || bytes_sent > kMaxBody) {
    send_digest_done = true;
    send_md.reset();
    dprintf(D_NETWORK, "Resetting Header for send.\n");
  }
}

void ReliSock::drop_recv_digest_when_done() {
  if (!recv_md) return;
  const bool other_cipher = encrypting && crypto_state_ && !aes_cipher_installed();
  // The sent-byte counter decides here too.
  if (other_cipher || (recv_digest_done && send_digest_done) || bytes_sent > kMaxBody) {
    recv_digest_done = true;
    recv_md.reset();
    dprintf(D_NETWORK, "Resetting Header for recv.\n");
  }
}

// ---- reading ------------------------------------------------------------------------

void ReliSock::keep_unframed_start(const unsigned char* header, int got) {
  // Only while nothing was framed: these are then the stream's first bytes,
  // each failed header read taking the next few. A bounded sample.
  constexpr size_t kMostKept = 64;
  if (bytes_received > 0 || rcv_unframed_start.size() >= kMostKept) return;
  const size_t take = std::min(static_cast<size_t>(got), kMostKept - rcv_unframed_start.size());
  rcv_unframed_start.append(reinterpret_cast<const char*>(header), take);
}

int ReliSock::read_packet_header(const char* peer, int handle, int timeout, int header_size,
                                 int& got) {
  unsigned char* header = rcv_raw_header;
  if (rcv_next_got > 0) {
    // Bytes of this header came with the previous body.
    memset(header, 0, sizeof(rcv_raw_header));
    memcpy(header, rcv_next_header, static_cast<size_t>(rcv_next_got));
    rcv_header_got = rcv_next_got;
    rcv_next_got = 0;
  } else if (rcv_header_got == 0) {
    memset(header, 0, sizeof(rcv_raw_header));
  }
  const int had = rcv_header_got;
  rcv_header_got = 0;
  got = had;
  if (had < header_size) {
    got = read_header_bytes(peer, handle, reinterpret_cast<char*>(header) + had, header_size - had,
                            timeout);
    if (got == 0) {
      rcv_header_got = had;
      dprintf(D_NETWORK, "Reading header would have blocked.\n");
      return 2;
    }
    if (got > 0) got += had;
  }
  if (got > 0 && got < header_size) {
    // Only a non-blocking read comes back short. A header that already
    // looks sound is kept until the next readable event completes it:
    // waiting for the rest here would let a peer stall the caller.
    const auto flag = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(header[0])));
    if (flag <= kMaxEndFlag && get_be32(header + 1) <= kMaxBody) {
      rcv_header_got = got;
      dprintf(D_NETWORK, "Reading header would have blocked.\n");
      return 2;
    }
  }
  if (got == -2) {
    dprintf(D_FULLDEBUG, "IO: EOF reading packet header\n");
    rcv_eof_seen = true;
    note_peer_end(false);
    return 0;
  }
  if (got < 0) {
    static RepeatedLine header_read_failed{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, header_read_failed, D_ALWAYS,
                        "IO: Failed to read packet header\n");
    return 0;
  }
  return kPacketHeaderRead;
}

bool ReliSock::packet_header_sound(const unsigned char* header, int got, int header_size,
                                   int& end_flag, int& length) {
  const int shown = std::min(got, kHeaderSize);
  end_flag = static_cast<signed char>(header[0]);
  const uint32_t raw_length = get_be32(header + 1);
  length = static_cast<int>(raw_length);
  if (static_cast<uint32_t>(end_flag) > kMaxEndFlag || raw_length > kMaxBody || length < 1) {
    keep_unframed_start(header, got);
  }
  // A peer not yet authorized can send a bad header on every connection
  // it makes: each line below is then kept to its limit.
  if (static_cast<uint32_t>(end_flag) > kMaxEndFlag) {
    static RepeatedLine unrecognized{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, unrecognized, D_ALWAYS,
                        "IO: Incoming packet header unrecognized : %s\n",
                        hex_text(header, shown, false).c_str());
    return false;
  }
  if (raw_length > kMaxBody) {
    static RepeatedLine too_large{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, too_large, D_ALWAYS,
                        "IO: Incoming packet is larger than 1MB limit (requested size %d) : %s\n",
                        length, hex_text(header, shown, false).c_str());
    return false;
  }
  if (length < 1) {
    static RepeatedLine improperly_sized{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, improperly_sized, D_ALWAYS,
                        "IO: Incoming packet improperly sized (len=%d,end=%d) : %s\n", length,
                        end_flag, hex_text(header, shown, false).c_str());
    return false;
  }
  // A short header that did not pass the checks above never gets here.
  if (got < header_size) {
    static RepeatedLine header_short{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, header_short, D_ALWAYS,
                        "IO: Failed to read packet header\n");
    return false;
  }
  return true;
}

bool ReliSock::begin_packet_body(const unsigned char* header, int header_size, int length) {
  rcv_tmp_buf = receive_buffer(length + 1);
  if (!rcv_tmp_buf) {
    dprintf(D_ALWAYS, "IO: Out of memory\n");
    return false;
  }
  if (!encrypting && !recv_digest_done && bytes_received < kMaxBody) {
    if (!recv_md) {
      const char* failure = nullptr;
      recv_md = HandshakeDigest::create(&failure);
      if (!recv_md) {
        dprintf(D_ALWAYS, "%s", failure);
        return false;
      }
    }
    // As on the sending side, a MAC field enters the digest as zeros.
    unsigned char digested[kMacHeaderSize] = {};
    memcpy(digested, header, kHeaderSize);
    if (!recv_md->add(digested, static_cast<size_t>(header_size))) {
      dprintf(D_ALWAYS, "IO: Failed to update the message digest.\n");
      return false;
    }
    dprintf(D_NETWORK_VERBOSE, "AESGCM: Recv header digest added %u bytes \n",
            static_cast<unsigned>(header_size));
  }
  memcpy(rcv_saved_mac, header + kHeaderSize, sizeof(rcv_saved_mac));
  return true;
}

int ReliSock::finish_packet_body(const unsigned char* header, int header_size, int end_flag) {
  if (!encrypting && !recv_digest_done && bytes_received < kMaxBody && recv_md) {
    if (!recv_md->add(rcv_tmp_buf->area(), static_cast<size_t>(rcv_tmp_buf->num_used()))) {
      dprintf(D_ALWAYS, "IO: Failed to update the message digest.\n");
      rcv_tmp_buf.reset();
      return 0;
    }
    dprintf(D_NETWORK_VERBOSE, "AESGCM: Recv body digest added %u bytes \n",
            static_cast<unsigned>(rcv_tmp_buf->num_used()));
  }

  bool landed = false;
  if (aes_encrypting() && !open_packet(header, header_size, landed)) {
    static RepeatedLine unwrap_failed{1000, kPeerLineBurst};
    dprintf_repeated_if(rcv_unauthenticated, unwrap_failed, D_ALWAYS,
                        "IO: Failed to unwrap the packet.\n");
    rcv_tmp_buf.reset();
    return 0;
  }
  drop_recv_digest_when_done();

  if (rcv_mac_mode == 1) {
    if (!rcv_mac || !rcv_tmp_buf->verify_mac(rcv_saved_mac, rcv_mac.get())) {
      rcv_tmp_buf.reset();
      static RepeatedLine mac_failed{1000, kPeerLineBurst};
      dprintf_repeated_if(rcv_unauthenticated, mac_failed, D_ALWAYS,
                          "IO: Message Digest/MAC verification failed!\n");
      return 0;
    }
  }

  if (landed) {
    recycle_received(std::move(rcv_tmp_buf));
  } else {
    rcv_land = nullptr;
    rcv_message_bytes += rcv_tmp_buf->num_used();
    rcv_chain.append(rcv_tmp_buf.release());
  }
  if (end_flag != 0) {
    rcv_ready = true;
    rcv_message_begun = false;
    rcv_message_due = 0;
  }
  return 1;
}

int ReliSock::rcv_packet(const char* peer, int handle, int timeout) {
  rcv_peer_end = PeerEnd::kNone;
  if (rcv_pre_at < rcv_pre.size()) return take_landed_packet();
  // The peer answers only what it has read.
  if (write_held_output() == 0) return 0;
  const int header_size = receive_header_size();
  unsigned char* header = rcv_raw_header;
  int end_flag = 0;
  int length = 0;
  int remaining = 0;

  if (rcv_partial) {
    rcv_partial = false;
    remaining = rcv_remaining;
    end_flag = rcv_end_flag;
    length = static_cast<int>(get_be32(rcv_raw_length));
  } else {
    int got = 0;
    const int read = read_packet_header(peer, handle, timeout, header_size, got);
    if (read != kPacketHeaderRead) return read;
    if (!packet_header_sound(header, got, header_size, end_flag, length)) return 0;
    if (!message_has_room_for(length)) return 0;
    if (landing_takes(length)) return land_packet(peer, handle, timeout, end_flag, length);
    if (!begin_packet_body(header, header_size, length)) return 0;
    remaining = length;
  }

  dprintf(D_NETWORK_VERBOSE, "Reading packet body of length %d\n", remaining);
  const int got = read_body_bytes(peer, handle, remaining, timeout, end_flag == 0);
  if (got < remaining) {
    if (non_blocking && got >= 0) {
      rcv_partial = true;
      rcv_remaining = remaining - got;
      rcv_end_flag = end_flag;
      put_be32(rcv_raw_length, static_cast<uint32_t>(length));
      return 2;
    }
    rcv_tmp_buf.reset();
    if (got == -2) note_peer_end(true);
    // A peer can hang up mid-packet as often as it connects.
    static RepeatedLine short_body;
    dprintf_repeated(short_body, D_ALWAYS, "IO: Packet read failed: read %d of %d\n", got,
                     remaining);
    return 0;
  }

  return finish_packet_body(header, header_size, end_flag);
}

int64_t ReliSock::stream_due_monotonic() {
  if (deadline == 0) return 0;
  const int64_t left = int64_t{deadline} - quarlo_platform::wall_clock_seconds();
  // A due time already gone still ends the read at once, never "no deadline".
  return quarlo_platform::monotonic_nanoseconds() +
         std::max<int64_t>(left, 0) * kFramingNanosecondsPerSecond + 1;
}

void ReliSock::skip_ahead(size_t n) {
  rcv_ahead_at += std::min(n, rcv_ahead_end - rcv_ahead_at);
  if (rcv_ahead_at == rcv_ahead_end) {
    rcv_ahead_at = rcv_ahead_end = 0;
    // A block of taken messages is no read-ahead block: never looked into.
    if (rcv_ahead_small) {
      rcv_ahead.reset();
      rcv_ahead_small = false;
    }
  }
}

int ReliSock::take_ahead(void* into, int n) {
  const size_t left = rcv_ahead_end - rcv_ahead_at;
  const int count = static_cast<int>(std::min<size_t>(left, static_cast<size_t>(std::max(n, 0))));
  if (count <= 0) return 0;
  memcpy(into, rcv_ahead.get() + rcv_ahead_at, static_cast<size_t>(count));
  skip_ahead(static_cast<size_t>(count));
  return count;
}

bool ReliSock::lend_ahead(int n) {
  if (!rcv_ahead_lent || n <= 0 || rcv_ahead_end - rcv_ahead_at < static_cast<size_t>(n) ||
      !rcv_tmp_buf->adopt(rcv_ahead, rcv_ahead.get() + rcv_ahead_at, n)) {
    return false;
  }
  skip_ahead(static_cast<size_t>(n));
  return true;
}

void ReliSock::read_ahead(const char* peer, int handle, int body_left) {
  constexpr int kAhead = kReadAheadBlockSize;
  if (rcv_ahead_end > rcv_ahead_at) return;
  // A block of its own for a peer not yet authorized would hold far more
  // than its bounds.
  if (rcv_unauthenticated) return;
  // A block that packets still point into stays theirs: this look takes
  // another.
  if (!rcv_ahead || rcv_ahead.use_count() > 1) rcv_ahead = take_read_ahead_block();
  rcv_ahead_at = rcv_ahead_end = 0;
  rcv_ahead_lent = false;
  // A look at what has arrived, then only this message's bytes taken from
  // it: the rest of this body and the next header (announced by this
  // packet), and whole packets after them up to the one that ends the
  // message.
  const int header_size = receive_header_size();
  int64_t asked = kAhead;
  if (rcv_land) {
    // A caller landing the message bounds what is still to come of it: a
    // longer look would copy bytes of the next message only to leave them.
    // Packets of at least 1 KiB are assumed, each with 64 bytes of header
    // and seal; a message of smaller ones just takes more looks. A short
    // landing (a message read field by field) still looks a quarter block
    // ahead, so that its later packets come in one look.
    const int64_t land_left = rcv_land_size - rcv_landed;
    const int64_t wanted =
        int64_t{body_left} + header_size + land_left + (land_left / 1024 + 2) * 64;
    asked = std::min<int64_t>(asked, std::max<int64_t>(wanted, kAhead / 4));
  }
  iovec look = {rcv_ahead.get(), static_cast<size_t>(asked)};
  const long seen = quarlo_platform::socket_recv_vector(handle, &look, 1, MSG_PEEK | MSG_DONTWAIT);
  if (seen <= 0) return;
  int64_t take = std::min<int64_t>(seen, int64_t{body_left} + header_size);
  for (int64_t at = body_left; at + header_size <= seen;) {
    const auto* h = reinterpret_cast<const unsigned char*>(rcv_ahead.get() + at);
    const auto flag = static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(h[0])));
    const uint32_t length = get_be32(h + 1);
    if (flag > kMaxEndFlag || length > kMaxBody || length < 1) break;  // refused when read
    const int64_t end = at + header_size + length;
    if (end > seen) break;
    if (flag != 0) {
      take = end;
      break;
    }
    // The next header is this message's too.
    take = std::min<int64_t>(seen, end + header_size);
    at = end;
  }
  // The bytes are in hand already: the socket only lets them go (no copy).
  long dropped;
  do {
    dropped = quarlo_platform::socket_recv(handle, nullptr, static_cast<size_t>(take),
                                           MSG_TRUNC | MSG_DONTWAIT);
  } while (dropped < 0 && errno == EINTR);
  if (dropped < 0) {
    char scratch[64];
    dprintf(D_FULLDEBUG, "IO: read-ahead from %s stopped, errno=%d\n",
            peer_description(peer, handle, scratch), errno);
  }
  rcv_ahead_end = static_cast<size_t>(std::max<long>(dropped, 0));
  rcv_ahead_lent = rcv_ahead_end >= static_cast<size_t>(asked / 2);
}

int ReliSock::read_header_bytes(const char* peer, int handle, char* into, int n, int timeout) {
  const int staged = take_ahead(into, n);
  if (staged == n) return n;
  if (staged > 0) {
    // The rest was never taken ahead: it comes from the socket.
    const int more = quarlo_read(peer, handle, into + staged, n - staged, timeout, 0, non_blocking);
    return more < 0 ? more : staged + more;
  }
  if (non_blocking) return quarlo_read(peer, handle, into, n, timeout, 0, true);
  if (rcv_message_begun) return quarlo_read_until(peer, handle, into, n, rcv_message_due, 0);
  // Between messages the socket's time-out bounds the wait for the next
  // one; the message's own deadline runs from its first bytes, so that a
  // peer dripping packets cannot hold the reader beyond it.
  const int64_t stream_due = stream_due_monotonic();
  int64_t first_bytes_at = 0;
  const int got =
      quarlo_read_within(peer, handle, into, n, timeout, cut_to_call(stream_due), &first_bytes_at);
  if (got > 0) {
    rcv_message_begun = true;
    rcv_message_due = timeout > 0 ? first_bytes_at + timeout * kFramingNanosecondsPerSecond : 0;
    if (stream_due != 0) rcv_message_due = stream_due;
    // However the message's own bound runs, the call ends at its deadline.
    rcv_message_due = cut_to_call(rcv_message_due);
  }
  return got;
}

int ReliSock::read_body_bytes(const char* peer, int handle, int n, int timeout,
                              bool header_follows) {
  if (n <= 0 || rcv_tmp_buf->num_free() < n) {
    dprintf(D_ALWAYS, "IO: Buffer too small\n");
    return -1;
  }
  // The next header is safe to take with the body only when this packet
  // says the message goes on: past the message's last packet lie bytes that
  // other readers of the socket (bulk transfers, the event loop) expect.
  const int header_size = receive_header_size();
  if (header_follows && rcv_backlog && !non_blocking && rcv_ahead_end == rcv_ahead_at) {
    read_ahead(peer, handle, n);
  }
  if (rcv_tmp_buf->num_used() == 0 && lend_ahead(n)) {
    if (header_follows) rcv_next_got = take_ahead(rcv_next_header, header_size);
    return n;
  }
  use_kept_area();
  if (rcv_ahead_end > rcv_ahead_at) {
    const int staged = take_ahead(rcv_tmp_buf->tail(), n);
    rcv_tmp_buf->extend(staged);
    if (staged == n) {
      if (header_follows) rcv_next_got = take_ahead(rcv_next_header, header_size);
      return n;
    }
    // Only a look that stopped inside this body leaves it short: the rest
    // comes from the socket below.
    const int more = read_body_bytes(peer, handle, n - staged, timeout, header_follows);
    return more < 0 ? more : staged + more;
  }
  const iovec parts[2] = {{rcv_tmp_buf->tail(), static_cast<size_t>(n)},
                          {rcv_next_header, static_cast<size_t>(header_size)}};
  const int got = quarlo_readv(peer, handle, parts, header_follows ? 2 : 1, n,
                               body_read_due(timeout), non_blocking);
  if (got < 0) {
    static RepeatedLine body_read_failed;
    dprintf_repeated(body_read_failed, D_ALWAYS, "Buf::read(): quarlo_read() failed\n");
    return got;
  }
  const int body = std::min(got, n);
  rcv_tmp_buf->extend(body);
  rcv_next_got = got - body;
  rcv_backlog = rcv_next_got == header_size;
  return body;
}

bool ReliSock::message_has_room_for(int length) {
  if (rcv_unauthenticated) return unauthenticated_room_for(length);
  if (rcv_message_limit < 0) {
    // Read for every connection: kept until the configuration changes.
    static KeptInt64Setting message_limit("TCP_MAX_MESSAGE_SIZE", kDefaultMessageLimit, kMaxBody,
                                          INT64_MAX);
    rcv_message_limit = message_limit.value();
  }
  const int64_t limit = message_limit();
  if (rcv_message_bytes + length <= limit) return true;
  char scratch[64];
  dprintf(D_ALWAYS,
          "IO: Incoming message from %s exceeds the limit of %lld bytes (%s); closing the "
          "connection.\n",
          peer_description(peer_for_io(), sock_handle, scratch), static_cast<long long>(limit),
          limit < rcv_message_limit ? "what is left of the call's byte budget"
                                    : "TCP_MAX_MESSAGE_SIZE");
  close_socket();
  rcv_too_long = true;
  return false;
}

void ReliSock::forget_received_message() {
  // Nothing is taken ahead past a message's end but whole messages
  // (take_arrived_messages): once they are read too the block goes back
  // (to the spares once the chain below lets go of it too).
  if (rcv_ahead_end == rcv_ahead_at) {
    rcv_ahead.reset();
    rcv_ahead_lent = false;
  }
  rcv_backlog = false;
  rcv_ready = false;
  std::vector<std::unique_ptr<Buf>> with_areas;
  for (Buf* buf = rcv_chain.release(); buf;) {
    std::unique_ptr<Buf> done(buf);
    buf = buf->next();
    if (done->owns_area()) {
      with_areas.push_back(std::move(done));
    } else if (rcv_spares.size() < kMostReceiveSpares) {
      done->renew(0);
      rcv_spares.push_back(std::move(done));
    }
  }
  if (!with_areas.empty()) keep_spare_packets(with_areas);
  rcv_message_bytes = 0;
  release_unauthenticated_share();
  rcv_message_begun = false;
  rcv_message_due = 0;
}

void ReliSock::recycle_received(std::unique_ptr<Buf> done) {
  if (done->owns_area()) {
    std::vector<std::unique_ptr<Buf>> with_area;
    with_area.push_back(std::move(done));
    keep_spare_packets(with_area);
  } else if (rcv_spares.size() < kMostReceiveSpares) {
    done->renew(0);
    rcv_spares.push_back(std::move(done));
  }
}

std::unique_ptr<Buf> ReliSock::receive_buffer(int capacity) {
  if (rcv_spares.empty()) return std::unique_ptr<Buf>(new (std::nothrow) Buf(capacity, this));
  std::unique_ptr<Buf> buf = std::move(rcv_spares.back());
  rcv_spares.pop_back();
  buf->renew(capacity);
  return buf;
}

void ReliSock::use_kept_area() {
  if (rcv_tmp_buf->area()) return;
  std::unique_ptr<Buf> kept = take_spare_packet(this);
  if (!kept) return;
  if (kept->capacity() < rcv_tmp_buf->capacity()) {
    std::vector<std::unique_ptr<Buf>> back;
    back.push_back(std::move(kept));
    keep_spare_packets(back);
    return;
  }
  rcv_tmp_buf.swap(kept);
  if (rcv_spares.size() < kMostReceiveSpares) {
    kept->renew(0);
    rcv_spares.push_back(std::move(kept));
  }
}

bool ReliSock::open_packet(const unsigned char* header, int header_size, bool& landed) {
  unsigned char aad[kAadLength];
  const unsigned char* aad_bytes = header;
  int aad_length = header_size;
  if (!recv_digest_done) {
    recv_digest_done = true;
    if (!fill_handshake_aad(false, aad)) return false;
    memcpy(aad + 2 * HandshakeDigest::kLength, header, kHeaderSize);
    aad_bytes = aad;
    aad_length = kAadLength;
    if (dprintf_category_enabled(D_NETWORK)) {
      dprintf(D_NETWORK, "Expecting AAD with handshake digest %s\n",
              hex_text(aad, kAadLength, true).c_str());
    }
  }
  const int sealed_length = rcv_tmp_buf->num_used();
  auto* sealed = reinterpret_cast<unsigned char*>(rcv_tmp_buf->writable_area());
  int opened_length = sealed_length;
  if (crypto_state_->stream_state().decrypt_count != 0) {
    const int land_room = rcv_land ? rcv_land_size - rcv_landed : 0;
    if (sealed_length <= land_room) {
      unsigned char* into = rcv_land + rcv_landed;
      if (!Quarlo_Crypt_AESGCM::decrypt(crypto_state_, &crypto_state_->stream_state(), aad_bytes,
                                        aad_length, sealed, sealed_length, into, opened_length)) {
        return false;
      }
      rcv_landed += opened_length;
      rcv_message_bytes += opened_length;
      landed = true;
      return true;
    }
    // The body opens where it lies: only the first packet carries an IV
    // before its text, which in-place decryption cannot shift over.
    if (!Quarlo_Crypt_AESGCM::decrypt(crypto_state_, &crypto_state_->stream_state(), aad_bytes,
                                      aad_length, sealed, sealed_length, sealed, opened_length)) {
      return false;
    }
    rcv_tmp_buf->truncate(opened_length);
    return true;
  }
  auto opened = std::make_unique<Buf>(sealed_length > 0 ? sealed_length : 1, this);
  if (!Quarlo_Crypt_AESGCM::decrypt(
          crypto_state_, &crypto_state_->stream_state(), aad_bytes, aad_length, sealed,
          sealed_length, reinterpret_cast<unsigned char*>(opened->tail()), opened_length)) {
    return false;
  }
  opened->extend(opened_length);
  rcv_tmp_buf = std::move(opened);
  return true;
}

bool ReliSock::listening_for_connections() const {
  return _state == sock_listening && special_state == 1;
}

int ReliSock::pull_packet() {
  if (listening_for_connections()) return 1;
  allow_empty_once = 0;
  if (rcv_ready) return 1;
  return pull_bounded_packet();
}

bool ReliSock::msgReady() {
  // A listening socket answers every pull at once without a packet: no
  // message ever becomes ready on it, and pulling again would never end.
  if (listening_for_connections()) return false;
  while (!rcv_ready) {
    int pulled;
    {
      const NonBlockingFor scope(non_blocking, true);
      pulled = pull_packet();
    }
    if (pulled == 2) {
      dprintf(D_NETWORK, "msgReady would have blocked.\n");
      read_would_block = true;
      return false;
    }
    if (pulled == 0) return false;
  }
  return true;
}

int ReliSock::get_bytes(void* destination, int n) {
  ignore_next_decode_eom = 0;
  read_would_block = false;
  if (listening_for_connections()) return 0;
  // A blocking read of a whole message lands its packets straight in the
  // caller's bytes: AES-GCM ones opened there, plain and MAC ones read
  // there, while the handshake digest no longer runs over them. The
  // landing ends with this call, whatever way it returns.
  struct Landing {
    ReliSock& sock;
    ~Landing() { sock.end_landing(); }
  } landing{*this};
  const bool digest_running = !encrypting && !recv_digest_done && bytes_received < kMaxBody;
  if (n > 0 && destination && !non_blocking && !rcv_ready && rcv_message_bytes == 0 &&
      (aes_encrypting() ? rcv_mac_mode != 1 : !cfb_cipher_on() && !digest_running)) {
    rcv_land = static_cast<unsigned char*>(destination);
    rcv_land_size = n;
  }
  while (!rcv_ready) {
    const int pulled = pull_packet();
    if (pulled == 2) {
      dprintf(D_NETWORK, "get_bytes would have blocked - failing call.\n");
      read_would_block = true;
      return 0;
    }
    if (pulled == 0) return 0;
  }
  if (n <= 0 || !destination) return 0;
  const int landed = rcv_landed;
  const int taken = landed + rcv_chain.get(static_cast<char*>(destination) + landed, n - landed);
  if (taken > 0 && cfb_cipher_on()) {
    auto* bytes = static_cast<unsigned char*>(destination);
    if (!run_stream_cipher(bytes, taken, bytes, false)) return 0;
  }
  bytes_received += taken;
  return taken;
}

int ReliSock::borrow_string(char*& s, int delimiter) {
  if (listening_for_connections()) return 0;
  while (!rcv_ready) {
    if (pull_packet() != 1) return 0;
  }
  return rcv_chain.get_until(s, static_cast<char>(delimiter));
}

int ReliSock::peek_byte(char& c) {
  if (listening_for_connections()) return 0;
  while (!rcv_ready) {
    if (pull_packet() != 1) return 0;
  }
  return rcv_chain.peek_byte(c);
}

// ---- ends of messages ---------------------------------------------------------------

int ReliSock::finish_message() {
  // Every message starts the feedback stream afresh, in both directions.
  if (crypto_state_ && !aes_cipher_installed()) reset_stream_crypto();

  switch (_coding) {
    case 1: {
      if (ignore_next_encode_eom) {
        ignore_next_encode_eom = 0;
        return 1;
      }
      if (snd_buf->num_used() > 0) {
        const int sent = snd_packet(peer_for_io(), sock_handle, 1, write_wait_seconds());
        if (sent == 2 || sent == 3) write_pending = true;
        return sent != 0 ? 1 : 0;
      }
      const int allowed = allow_empty_once;
      allow_empty_once = 0;
      return allowed ? 1 : 0;
    }
    case 0: {
      if (ignore_next_decode_eom) {
        ignore_next_decode_eom = 0;
        return 1;
      }
      if (rcv_ready) {
        int result = 1;
        const int64_t unread = unread_in_chain();
        if (unread > 0) {
          const char* peer = peer_sinful_text();
          dprintf(D_FULLDEBUG, "Failed to read end of message from %s; %d untouched bytes.\n",
                  peer ? peer : "(null)", static_cast<int>(unread));
          result = 0;
        }
        forget_received_message();
        allow_empty_once = 0;
        return result;
      }
      const int allowed = allow_empty_once;
      allow_empty_once = 0;
      return allowed ? 1 : 0;
    }
    default: EXCEPT("Assertion ERROR on (%s)", "0");
  }
}

int ReliSock::end_of_message() {
  const NonBlockingFor scope(non_blocking, false);
  return finish_message();
}

int ReliSock::end_of_message_nonblocking() {
  const NonBlockingFor scope(non_blocking, true);
  return finish_message();
}

int ReliSock::finish_end_of_message() {
  dprintf(D_NETWORK, "Finishing a non-blocking EOM.\n");
  const NonBlockingFor scope(non_blocking, true);
  const int result = snd_buf->num_used() > 0
                         ? snd_packet(peer_for_io(), sock_handle, 1, write_wait_seconds())
                         : snd_finish_stash(peer_for_io(), sock_handle, write_wait_seconds());
  if (result == 2 || result == 3) write_pending = true;
  return result;
}

// ---- MAC mode and digests ---------------------------------------------------------------

bool ReliSock::apply_mac_key(int mode, CryptKey* key, const char*) {
  bool send_side = false;
  if (snd_buf->num_used() == 0) {
    snd_mac_mode = mode;
    snd_mac = key && mode ? std::make_unique<DigestMac>(*key) : nullptr;
    send_side = true;
  }
  bool receive_side = false;
  if (unread_in_chain() == 0 && !rcv_partial && rcv_next_got == 0) {
    rcv_mac_mode = mode;
    rcv_mac = key && mode ? std::make_unique<DigestMac>(*key) : nullptr;
    receive_side = true;
  }
  return send_side && receive_side;
}

void ReliSock::clear_header_digests() {
  dprintf(D_NETWORK, "Reset Header MD.\n");
  send_md.reset();
  recv_md.reset();
  send_digest_done = false;
  final_send_digest = false;
  recv_digest_done = false;
  final_recv_digest = false;
}

}  // namespace quarlo
