// SafeSock's messages: writing and sending them, receiving datagrams and
// putting long messages together, reading the message that is ready, and
// ending messages in either direction.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/process/mark_thread.h"

namespace quarlo {

namespace {

using namespace udp_wire;

time_t wall_now() { return static_cast<time_t>(quarlo_platform::wall_clock_seconds()); }

}  // namespace

// ---- writing ------------------------------------------------------------------------------

int SafeSock::emit_bytes(const void* data, int n) {
  // A null pointer is accepted only together with n == 0.
  if (n < 0 || (!data && n > 0)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned char* encrypted = nullptr;
  if (n > 0 && is_encrypting() && has_crypto_key()) {
    int encrypted_length = 0;
    // The cipher has to keep the length: the reader asks for n bytes and decrypts them in place,
    // so output of another size would shift every value after it.
    if (!encrypt_bytes(bytes, n, encrypted, encrypted_length) || encrypted_length != n) {
      free(encrypted);
      dprintf(D_SECURITY, "Encryption failed\n");
      return -1;
    }
    bytes = encrypted;
  }
  const int taken = out_msg.putn(bytes, n);
  // The MAC runs over the bytes as they travel, so after encryption, and only once out_msg has
  // taken all of them. The encrypted block is freed after this because bytes still points into it.
  if (taken == n && mac_checker) mac_checker->add(bytes, static_cast<size_t>(n));
  free(encrypted);
  if (taken != n) {
    // A message that lost bytes is never sent.
    out_msg.clear();
    // The MAC restarts together with the emptied message; otherwise the next message's MAC would
    // cover bytes that were thrown away.
    if (mac_checker) mac_checker->restart();
    return -1;
  }
  return n;
}

int SafeSock::end_of_message() {
  if (is_encode()) {
    unsigned char* mac = mac_checker ? mac_checker->result() : nullptr;
    // An empty message sends nothing and returns 0, which still counts as success below; only -1
    // is a failure.
    const int sent = out_msg.sendMsg(sock_handle, _who, message_id_slot(), mac);
    free(mac);
    UdpMessageId& id = message_id_slot();
    // The number grows even when sending failed, since some fragments may already be out and the
    // next message must not share their id. Counting in unsigned avoids signed overflow at
    // INT_MAX.
    id.number_part = static_cast<int>(static_cast<uint32_t>(id.number_part) + 1);
    reset_stream_crypto();
    return sent >= 0 ? 1 : 0;
  }
  bool result = false;
  // Reports whether the message was read to its end; it is closed either way.
  if (is_decode()) result = close_incoming_message();
  reset_stream_crypto();
  authentication_tried = false;
  // A one-time permission: it turns this result into success and is used up by doing so.
  if (allow_empty_once) {
    allow_empty_once = 0;
    result = true;
  }
  return result ? 1 : 0;
}

// ---- receiving ----------------------------------------------------------------------------

int SafeSock::bucket_of(const UdpMessageId& id) const {
  // Unsigned: the sum of peer-chosen parts may take any value.
  const uint32_t sum = id.address_part + id.time_part + static_cast<uint32_t>(id.number_part);
  // For example, parts 4, 5 and -1 add up to 8 modulo 2^32, which gives bucket 1. A signed sum
  // could be negative and index before the array.
  return static_cast<int>(sum % kBuckets);
}

// Takes the message out of its chain without deleting it. A message with no predecessor is the
// head, so its bucket is worked out again from its id; the id must not change while it is linked.
void SafeSock::unlink(_longMsg* message) {
  if (message->prev_msg_) {
    message->prev_msg_->next_msg_ = message->next_msg_;
  } else {
    in_msgs[bucket_of(message->message_id())] = message->next_msg_;
  }
  if (message->next_msg_) message->next_msg_->prev_msg_ = message->prev_msg_;
  message->prev_msg_ = message->next_msg_ = nullptr;
}

void SafeSock::drop_timed_out(_longMsg* message, time_t now) {
  dprintf(D_NETWORK, "found timed out msg: cur=%lu, msg=%lu\n", static_cast<unsigned long>(now),
          static_cast<unsigned long>(message->first_arrival()));
  // The statistics and the dump below still read the message, so it is deleted last.
  unlink(message);
  count_dropped(message->total_length());
  dprintf(D_NETWORK, "Deleting timeouted message:\n");
  message->dump();
  delete message;
}

namespace {

// Age counts from the first fragment, so later fragments do not extend the time. With a timeout of
// 10, a message survives at a difference of 10 seconds and expires at 11.
bool expired(const _longMsg* message, time_t now, int timeout) {
  return !message->complete() && now - message->first_arrival() > timeout;
}

}  // namespace

void SafeSock::drop_expired(time_t now) {
  for (_longMsg*& chain : in_msgs) {
    for (_longMsg* message = chain; message;) {
      // Taken before the drop, which unlinks and deletes the message.
      _longMsg* next = message->next_msg_;
      if (message != long_msg && expired(message, now, long_msg_timeout)) {
        drop_timed_out(message, now);
      }
      message = next;
    }
  }
}

// Each round counts everything again and drops at most one message, until both bounds hold. The
// caller must not use keep afterwards, as it may have been deleted.
void SafeSock::keep_partial_messages_bounded(const _longMsg* keep) {
  for (;;) {
    int count = 0;
    int64_t bytes = 0;
    _longMsg* oldest = nullptr;
    for (_longMsg* chain : in_msgs) {
      for (_longMsg* message = chain; message; message = message->next_msg_) {
        // Messages that are complete or being read do not count towards the bounds and are never
        // chosen for dropping.
        if (message == long_msg || message->complete()) continue;
        ++count;
        bytes += message->held_bytes();
        const bool older = !oldest || message->first_arrival() < oldest->first_arrival();
        if (message != keep && older) oldest = message;
      }
    }
    if (count <= kMaxPartialMessages && bytes <= kMaxPartialBytes) return;
    // Only the message just added is left: it is over the bounds alone.
    if (!oldest) oldest = const_cast<_longMsg*>(keep);
    if (!oldest) return;
    // One line a second at most: a flood of fragments must not become a
    // flood of log lines.
    ++dropped_since_line;
    const time_t now = wall_now();
    if (now != last_drop_line) {
      dprintf(D_ALWAYS,
              "IO: %d incomplete UDP messages hold %lld bytes (bounds %d and %lld); dropped the "
              "oldest %d, the last begun at %lu; last datagram from %s\n",
              count, static_cast<long long>(bytes), kMaxPartialMessages,
              static_cast<long long>(kMaxPartialBytes), dropped_since_line,
              static_cast<unsigned long>(oldest->first_arrival()), _who.sinful_text().c_str());
      last_drop_line = now;
      dropped_since_line = 0;
    }
    unlink(oldest);
    count_dropped(oldest->total_length());
    // Forgets the pointer before the delete, so the next round cannot choose it again.
    if (oldest == keep) keep = nullptr;
    delete oldest;
  }
}

// Folds -1 into 0, so callers cannot tell a failed receive from a datagram that completed nothing.
int SafeSock::handle_incomming_packet() { return receive_datagram() == 1 ? 1 : 0; }

int SafeSock::pull_packet() { return handle_incomming_packet(); }

int SafeSock::pull_waiting_packet() {
  const int taken = receive_datagram(MSG_DONTWAIT);
  // Both kWouldBlock and a failed receive become -1.
  return taken < 0 ? -1 : taken;
}

int SafeSock::receive_datagram(int flags) {
  // Done before anything is received, because the message that cached values came from may be
  // closed below.
  clear_caches();
  if (msg_ready) {
    static RepeatedLine left_open_line{1000, kPeerLineBurst};
    dprintf_repeated(
        left_open_line, D_ALWAYS,
        "ERROR: receiving new UDP message but found a %s message still waiting to be closed "
        "(consumed=%d). Closing it now.\n",
        long_msg ? "long" : "short", ready_message_consumed() ? 1 : 0);
    // end_of_message acts on the direction, and in encode state it would send out_msg instead of
    // closing the message. Decoding is forced for the call and the caller's direction is put back.
    // Closing also frees short_msg for the receive that follows.
    const int direction = _coding;
    decode();
    end_of_message();
    _coding = direction;
  }

  quarlo_sockaddr sender;
  // One byte more than the area: a datagram that does not fit shows as too
  // long and is dropped, never read cut.
  const int size =
      sockaddr_recvfrom(sock_handle, reinterpret_cast<char*>(short_msg->receive_area()),
                        kDatagramArea + 1, flags, sender);
  if (size < 0) {
    // Only a call that asked not to wait gets kWouldBlock; wait_for_message then watches the
    // socket instead of giving up.
    if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
    dprintf(D_NETWORK, "recvfrom failed: errno = %d\n", errno);
    return -1;
  }
  _who = sender;
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "RECV %d bytes at %s from %s\n", size, local_address().sinful_text().c_str(),
            _who.sinful_text().c_str());
  }

  bool last = false;
  int sequence = 0;
  int length = 0;
  UdpMessageId id;
  const unsigned char* data = nullptr;
  const int kind = short_msg->parse_header(size, last, sequence, length, id, data);
  // Datagrams without any data are dropped as well. The answer is 0, not -1, so one bad datagram
  // does not end a wait.
  if (kind < 0 || length < 1 || length > kDatagramArea) {
    static RepeatedLine improperly_sized_line{1000, kPeerLineBurst};
    dprintf_repeated(improperly_sized_line, D_ALWAYS, "IO: Incoming datagram improperly sized\n");
    short_msg->reset_for_receive();
    return 0;
  }

  // Kind 1 is a whole message in a single datagram. It is read straight from short_msg, and
  // long_msg stays null, which is how the read methods know where to look.
  if (kind == 1) {
    short_msg->start_reading();
    msg_ready = true;
    count_begun();
    count_whole(length);
    dprintf(D_NETWORK, "\tFull msg [%d bytes]\n", length);
    return 1;
  }

  dprintf(D_NETWORK, "\tFrag [%d bytes]\n", length);
  const time_t now = wall_now();
  const int bucket = bucket_of(id);
  for (_longMsg* message = in_msgs[bucket]; message; message = message->next_msg_) {
    if (same_message_id(message->message_id(), id)) {
      // Fragment 0 brings the key ids and the MAC; a copy of it changes
      // nothing.
      if (sequence == 0 && !message->holds(0)) {
        message->set_keys(short_msg->incoming_mac_key_id(), short_msg->incoming_mac(),
                          short_msg->incoming_encryption_id());
      }
      // Comes before short_msg is reset, since data was set by parsing that packet. The keys are
      // taken over earlier for the same reason.
      const bool complete = message->addPacket(last, sequence, length, data);
      short_msg->reset_for_receive();
      if (!complete) {
        keep_partial_messages_bounded(message);
        return 0;
      }
      // The message stays linked in its bucket while it is read; close_incoming_message unlinks
      // and deletes it.
      long_msg = message;
      msg_ready = true;
      count_whole(message->total_length());
      return 1;
    }
  }
  // A new message: the old ones of every bucket are due for expiry, not
  // only those that share this one's bucket.
  drop_expired(now);
  // Looked up only after drop_expired, which may have deleted the previous tail. New messages go
  // to the end, so each chain runs from oldest to newest.
  _longMsg* tail = in_msgs[bucket];
  while (tail && tail->next_msg_) tail = tail->next_msg_;

  // Key ids and MAC travel with fragment 0 only. If another fragment arrives first, the message
  // starts without them and the loop above adds them when fragment 0 comes.
  const bool first = sequence == 0;
  _longMsg* fresh = new (std::nothrow)
      _longMsg(id, last, sequence, length, data, first ? short_msg->incoming_mac_key_id() : nullptr,
               first ? short_msg->incoming_mac() : nullptr,
               first ? short_msg->incoming_encryption_id() : nullptr, tail);
  if (!fresh) EXCEPT("Error:handle_incomming_packet: Out of Memory");
  if (tail) {
    tail->next_msg_ = fresh;
  } else {
    in_msgs[bucket] = fresh;
  }
  short_msg->reset_for_receive();
  count_begun();
  keep_partial_messages_bounded(fresh);
  return 0;
}

int SafeSock::wait_for_message() {
  // Every read of a value comes here first: the message is usually ready,
  // and then the clock is not read.
  if (msg_ready) return 1;
  // A point on the monotonic clock, not a duration; 0 stands for no time-out.
  const int64_t limit_ns = wait_due(read_wait_seconds());
  while (!msg_ready) {
    if (sock_handle == INVALID_SOCKET) return -1;
    if (limit_ns == 0) {
      // With no time-out the receive itself blocks.
      if (receive_datagram() < 0) return -1;
      continue;
    }
    // One time-out for the whole message, however many datagrams it takes
    // (a stream of fragments that never completes one included).
    const int64_t left = limit_ns - quarlo_platform::monotonic_nanoseconds();
    if (left <= 0) return 0;
    // A datagram already waiting is taken at once: the socket is watched
    // only when there is none.
    const int taken = receive_datagram(MSG_DONTWAIT);
    if (taken != kWouldBlock) {
      if (taken < 0) return -1;
      continue;
    }
    short happened = 0;
    // Brackets the blocking wait; the matching call with 2 must follow on every path, so it comes
    // before any return.
    thread_safe_transition(1, false, "select", nullptr, __FILE__, __LINE__);
    const int ready = quarlo_platform::socket_wait(
        sock_handle, quarlo_platform::kSocketReadable,
        static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT32_MAX)), &happened);
    // Saved at once, as the calls that follow may change errno.
    const int error = errno;
    thread_safe_transition(2, false, "select", nullptr, __FILE__, __LINE__);
    // A signal only interrupts the wait; the next round goes on with the time that is left.
    if (ready < 0 && error == EINTR) continue;
    if (ready == 0) return 0;
    if (ready < 0) {
      dprintf(D_NETWORK, "select returns %d, recv failed\n", static_cast<int>(Selector::FAILED));
      return 0;
    }
  }
  return 1;
}

// ---- reading --------------------------------------------------------------------------------

int SafeSock::get_bytes(void* destination, int n) {
  // n must be at least 1; a caller with nothing to read must not come here.
  if (n <= 0) EXCEPT("Assertion ERROR on (%s)", "size > 0");
  // A failed receive is reported as 0 too, like a time-out. -1 is kept for a message that is too
  // short or cannot be decrypted.
  if (wait_for_message() != 1) return 0;
  const int got = long_msg ? long_msg->get_n(destination, n) : short_msg->get_n(destination, n);
  if (got != n) {
    dprintf(D_NETWORK,
            "SafeSock::get_bytes - failed because bytes read is different from bytes "
            "requested\n");
    return -1;
  }
  // Values have to be read in the order and sizes they were written, because the cipher state
  // moves on with each call.
  if (is_encrypting() && has_crypto_key()) {
    // The feedback ciphers (the only ones datagrams carry) decrypt in
    // place: no block is made and copied for each value read.
    if (!crypto_->decrypt_in_place(crypto_state_, static_cast<unsigned char*>(destination), n)) {
      return -1;
    }
  }
  return n;
}

int SafeSock::borrow_string(char*& s, int delimiter) {
  // Hands out a pointer through s instead of copying. Unlike get_bytes, it does no decryption.
  if (wait_for_message() != 1) return 0;
  const char mark = static_cast<char>(delimiter);
  return long_msg ? long_msg->getPtr(s, mark) : short_msg->getPtr(s, mark);
}

int SafeSock::peek_byte(char& c) {
  if (wait_for_message() != 1) return 0;
  return long_msg ? long_msg->peek_byte(c) : short_msg->peek_byte(c);
}

bool SafeSock::ready_message_consumed() const {
  return long_msg ? long_msg->consumed() : short_msg->consumed();
}

// With no message ready this is false, while close_incoming_message answers true in the same case.
bool SafeSock::message_consumed() { return msg_ready && ready_message_consumed(); }

int64_t SafeSock::bytes_left_in_message() {
  // -1 means no message is ready, which sets it apart from 0 bytes left. This call does not wait
  // for one.
  if (!msg_ready) return -1;
  return long_msg ? long_msg->bytes_left() : short_msg->bytes_left();
}

bool SafeSock::close_incoming_message() {
  if (!msg_ready) return true;
  // Asked before the message is deleted or reset, since the answer comes from its read position.
  const bool consumed = ready_message_consumed();
  if (long_msg) {
    // Unlinking needs the message's id and links, so it comes before the delete; the other way
    // round the bucket would keep a dangling pointer.
    unlink(long_msg);
    delete long_msg;
    long_msg = nullptr;
  } else {
    short_msg->reset_for_receive();
  }
  msg_ready = false;
  return consumed;
}

}  // namespace quarlo
