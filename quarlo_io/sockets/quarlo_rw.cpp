#include "quarlo_io/sockets/quarlo_rw.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/process/mark_thread.h"

namespace quarlo {

namespace {

namespace platform = quarlo_platform;

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The framing hands over at most this many buffers in one call.
constexpr int kMostParts = 1024;

// A peer decides when a connection is reset, goes quiet or hangs up, and
// makes as many connections as it likes, authorized or not: each of these
// lines is written when it first comes, then at most once a second.
RepeatedLine read_reset_line{1000, kPeerLineBurst};
// How the last read that found the connection ended saw it end: the reason
// a caller names (a reset, or an orderly close).
thread_local bool last_end_was_reset = false;
RepeatedLine read_failed_line{1000, kPeerLineBurst};
RepeatedLine read_timeout_line{1000, kPeerLineBurst};
RepeatedLine write_timeout_line{1000, kPeerLineBurst};
RepeatedLine write_closed_line{1000, kPeerLineBurst};
RepeatedLine write_failed_line{1000, kPeerLineBurst};

// The absolute deadline of a timed call on the monotonic clock (0 none).
// One of some seconds from now reads the clock only when the call first
// asks what is left, that is when it must wait: a call the socket answers
// at once never reads it.
class Deadline {
 public:
  explicit Deadline(int64_t end) : end_(end) {}
  // The earlier of seconds after the first look and cap (0 none).
  static Deadline after_seconds(int timeout, int64_t cap = 0) {
    Deadline deadline(cap);
    deadline.seconds_ = timeout > 0 ? timeout : 0;
    return deadline;
  }
  bool timed() const { return end_ > 0 || seconds_ > 0; }
  int64_t remaining_nanoseconds() const {
    const int64_t now = platform::monotonic_nanoseconds();
    if (seconds_ > 0) {
      const int64_t own = now + seconds_ * kNanosecondsPerSecond;
      end_ = end_ > 0 ? std::min(end_, own) : own;
      seconds_ = 0;
    }
    return end_ - now;
  }
  bool passed() const { return timed() && remaining_nanoseconds() <= 0; }
  // The poll time-out: what is left, rounded up to the millisecond.
  int poll_milliseconds() const {
    if (!timed()) return -1;
    const int64_t left = std::max<int64_t>(remaining_nanoseconds(), 0);
    return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT32_MAX));
  }

 private:
  mutable int64_t end_;
  mutable int64_t seconds_ = 0;
};

// The parts not yet filled or sent, in a copy the call may move along.
class Parts {
 public:
  Parts(const iovec* parts, int count) : count_(std::min(count, kMostParts)) {
    std::copy(parts, parts + count_, parts_);
  }
  void advance(size_t n) {
    while (first_ < count_ && n >= parts_[first_].iov_len) n -= parts_[first_++].iov_len;
    if (first_ < count_) {
      parts_[first_].iov_base = static_cast<char*>(parts_[first_].iov_base) + n;
      parts_[first_].iov_len -= n;
    }
  }
  iovec* left() { return parts_ + first_; }
  int left_count() const { return count_ - first_; }

 private:
  iovec parts_[kMostParts];
  int count_;
  int first_ = 0;
};

long receive(int fd, iovec* parts, int count, int flags) {
  long result;
  do {
    result = platform::socket_recv_vector(fd, parts, count, flags);
  } while (result < 0 && errno == EINTR);
  return result;
}

long transmit(int fd, const iovec* parts, int count, int flags) {
  long result;
  do {
    result = platform::socket_send_vector(fd, parts, count, flags);
  } while (result < 0 && errno == EINTR);
  return result;
}

// One wait for the socket between the "select" marks, of timeout_ms (-1
// none): poll's result.
int wait_for(int fd, short events, int timeout_ms, short* happened) {
  thread_safe_transition(1, false, "select", nullptr, __FILE__, __LINE__);
  const int result = platform::socket_wait(fd, events, timeout_ms, happened);
  const int error = errno;
  thread_safe_transition(2, false, "select", nullptr, __FILE__, __LINE__);
  errno = error;
  return result;
}

int wait_for(int fd, short events, const Deadline& deadline, short* happened) {
  return wait_for(fd, events, deadline.poll_milliseconds(), happened);
}

int total_of(const iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  return static_cast<int>(std::min<size_t>(total, INT32_MAX));
}

// One receive that must not wait: the classification of the non-blocking mode.
int receive_once(const char* peer_text, int fd, iovec* parts, int count, int size, int flags) {
  char scratch[64];
  int result = static_cast<int>(receive(fd, parts, count, flags | MSG_DONTWAIT));
  const int error = errno;
  if (result > 0) return result;  // fewer bytes than asked is fine here
  if (result == 0 && !(flags & MSG_PEEK)) {
    dprintf(D_FULLDEBUG,
            "quarlo_read(): Socket closed when trying to read %d bytes from %s in non-blocking "
            "mode\n",
            size, peer_description(peer_text, fd, scratch));
    last_end_was_reset = false;
    return -2;
  }
  if (result < 0 && platform::error_is_connection_lost(error)) {
    dprintf_repeated(
        read_reset_line, D_ALWAYS,
        "quarlo_read(): Socket closed abnormally when trying to read %d bytes from %s in "
        "non-blocking mode, errno=%d %s\n",
        size, peer_description(peer_text, fd, scratch), error, strerror(error));
    last_end_was_reset = true;
    return -2;
  }
  if (result < 0 && platform::error_is_would_block(error)) return 0;
  dprintf_repeated(
      read_failed_line, D_ALWAYS,
      "quarlo_read() failed: recv() %d bytes from %s returned %d, timeout=%d, errno=%d %s.\n", size,
      peer_description(peer_text, fd, scratch), result, 0, error, strerror(error));
  return result;
}

// Reads at least need bytes into parts, blocking under deadline; beyond
// need only what came with the same receive. The count, -1 failure or time-out, -2
// closed.
int read_parts(const char* peer_text, int fd, Parts& parts, int need, const Deadline& deadline,
               int flags, int64_t* first_bytes_at) {
  char scratch[64];
  int nr = 0;
  // Try first: a wait (and the clock it reads) comes only when the socket
  // has nothing for us; an answer that is already there costs one receive,
  // as it does without a deadline.
  bool wait_first = false;
  while (nr < need) {
    if (wait_first) {
      // 0 only once the deadline has passed: what is left rounds up.
      const int wait_ms = deadline.poll_milliseconds();
      if (wait_ms == 0) {
        dprintf_repeated(read_timeout_line, D_ALWAYS,
                         "quarlo_read(): timeout reading %d bytes from %s.\n", need,
                         peer_description(peer_text, fd, scratch));
        return -1;
      }
      const bool logged = dprintf_category_enabled(D_NETWORK);
      if (logged) dprintf(D_NETWORK, "quarlo_read(): fd=%d\n", fd);
      short happened = 0;
      const int ready = wait_for(fd, platform::kSocketReadable, wait_ms, &happened);
      const int error = errno;
      if (logged) dprintf(D_NETWORK, "quarlo_read(): select returned %d\n", ready);
      if (ready < 0 && error == EINTR) continue;
      if (ready == 0) {
        dprintf_repeated(read_timeout_line, D_ALWAYS,
                         "quarlo_read(): timeout reading %d bytes from %s.\n", need,
                         peer_description(peer_text, fd, scratch));
        return -1;
      }
      if (ready < 0) {
        dprintf_repeated(
            read_failed_line, D_ALWAYS,
            "quarlo_read() failed: select() returns %d, reading %d bytes from %s (errno=%d "
            "%s).\n",
            ready, need, peer_description(peer_text, fd, scratch), error, strerror(error));
        return -1;
      }
      wait_first = false;
    }

    // Without a deadline the receive itself blocks, between the "recv" marks.
    const bool blocking_call = !deadline.timed();
    if (blocking_call) thread_safe_transition(1, false, "recv", nullptr, __FILE__, __LINE__);
    const long result =
        receive(fd, parts.left(), parts.left_count(), blocking_call ? flags : flags | MSG_DONTWAIT);
    const int error = errno;
    if (blocking_call) thread_safe_transition(2, false, "recv", nullptr, __FILE__, __LINE__);

    if (result > 0) {
      if (nr == 0 && first_bytes_at) *first_bytes_at = platform::monotonic_nanoseconds();
      nr += static_cast<int>(result);
      parts.advance(static_cast<size_t>(result));
      // A short read emptied the socket: the next step waits.
      wait_first = deadline.timed();
      continue;
    }
    if (result == 0) {
      dprintf(D_FULLDEBUG, "quarlo_read(): Socket closed when trying to read %d bytes from %s\n",
              need, peer_description(peer_text, fd, scratch));
      last_end_was_reset = false;
      return -2;
    }
    if (platform::error_is_would_block(error)) {
      wait_first = true;
      continue;
    }
    if (platform::error_is_connection_lost(error)) {
      dprintf_repeated(
          read_reset_line, D_ALWAYS,
          "quarlo_read(): Socket closed abnormally when trying to read %d bytes from %s, "
          "errno=%d %s\n",
          need, peer_description(peer_text, fd, scratch), error, strerror(error));
      last_end_was_reset = true;
      return -2;
    }
    dprintf_repeated(
        read_failed_line, D_ALWAYS,
        "quarlo_read() failed: recv(fd=%d) returned %d, errno = %d %s, reading %d bytes from "
        "%s.\n",
        fd, static_cast<int>(result), error, strerror(error), need,
        peer_description(peer_text, fd, scratch));
    return -1;
  }
  ASSERT(nr >= need);
  return nr;
}

// Writes at least need bytes of parts under deadline, then what the socket
// takes without waiting. Before the first send and whenever the socket is
// full, one poll watches for writability and, until the peer has been seen
// to send data, for readability: a peer that closed fails the write at once,
// where a send first would be taken by the host and the failure reported
// only by a later send (or never, when it is the last).
int write_parts(const char* peer_text, int fd, Parts& parts, int need, int total,
                const Deadline& deadline, int timeout, int flags) {
  char scratch[64];
  bool watch_readability = true;
  bool wait_first = deadline.timed();
  int nw = 0;
  while (nw < total) {
    if (nw >= need) {
      const long more = transmit(fd, parts.left(), parts.left_count(), flags | MSG_DONTWAIT);
      if (more <= 0) break;
      nw += static_cast<int>(more);
      parts.advance(static_cast<size_t>(more));
      continue;
    }
    if (wait_first) {
      if (deadline.passed()) {
        dprintf_repeated(write_timeout_line, D_ALWAYS,
                         "quarlo_write(): timed out writing %d bytes to %s\n", need,
                         peer_description(peer_text, fd, scratch));
        return -1;
      }
      short happened = 0;
      const short events = watch_readability ? platform::kSocketReadable | platform::kSocketWritable
                                             : platform::kSocketWritable;
      const int ready = wait_for(fd, events, deadline, &happened);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        dprintf_repeated(write_timeout_line, D_ALWAYS,
                         "quarlo_write(): timed out writing %d bytes to %s\n", need,
                         peer_description(peer_text, fd, scratch));
        return -1;
      }
      if (ready < 0) {
        dprintf_repeated(write_failed_line, D_ALWAYS,
                         "quarlo_write() failed: select() returns %d, writing %d bytes to %s.\n",
                         ready, need, peer_description(peer_text, fd, scratch));
        return -1;
      }
      const short ended = platform::kSocketHungUp | platform::kSocketFailed;
      if (watch_readability && (happened & (platform::kSocketReadable | ended))) {
        dprintf(D_NETWORK, "quarlo_write(): socket %d is readable\n", fd);
        char peeked;
        iovec one = {&peeked, 1};
        const long seen = receive(fd, &one, 1, MSG_PEEK | MSG_DONTWAIT);
        const int error = errno;
        if (seen > 0) {
          // The peer sent data, not an end of connection: stop watching it.
          watch_readability = false;
          continue;
        }
        if (seen == 0) {
          dprintf_repeated(
              write_closed_line, D_ALWAYS,
              "quarlo_write(): Socket closed when trying to write %d bytes to %s, fd is %d\n", need,
              peer_description(peer_text, fd, scratch), fd);
          return -1;
        }
        if (!platform::error_is_would_block(error)) {
          dprintf_repeated(
              write_closed_line, D_ALWAYS,
              "quarlo_write(): Socket closed when trying to write %d bytes to %s, fd is %d, "
              "errno=%d %s\n",
              need, peer_description(peer_text, fd, scratch), fd, error, strerror(error));
          return -1;
        }
      }
      if (!(happened & (platform::kSocketWritable | ended))) continue;
      wait_first = false;
    }

    // With a deadline the send never blocks: a peer that stops reading would
    // otherwise hold a blocking socket past it.
    const bool blocking_call = !deadline.timed();
    if (blocking_call) thread_safe_transition(1, false, "send", nullptr, __FILE__, __LINE__);
    const long result = transmit(fd, parts.left(), parts.left_count(),
                                 blocking_call ? flags : flags | MSG_DONTWAIT);
    const int error = errno;
    if (blocking_call) thread_safe_transition(2, false, "send", nullptr, __FILE__, __LINE__);

    if (result > 0) {
      nw += static_cast<int>(result);
      parts.advance(static_cast<size_t>(result));
      continue;
    }
    if (result < 0 && platform::error_is_would_block(error)) {
      wait_first = true;
      continue;
    }
    dprintf_repeated(
        write_failed_line, D_ALWAYS,
        "quarlo_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d %s.\n",
        need, peer_description(peer_text, fd, scratch), static_cast<int>(result), timeout, error,
        strerror(error));
    return -1;
  }
  ASSERT(nw >= need);
  return nw;
}

// One send that must not wait: the count, 0 would block, else what send gave.
int write_once(const char* peer_text, int fd, const iovec* parts, int count, int size, int flags) {
  char scratch[64];
  int result = static_cast<int>(transmit(fd, parts, count, flags | MSG_DONTWAIT));
  const int error = errno;
  if (result > 0) return result;
  if (result < 0 && platform::error_is_would_block(error)) return 0;
  dprintf_repeated(
      write_failed_line, D_ALWAYS,
      "quarlo_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d %s.\n", size,
      peer_description(peer_text, fd, scratch), result, 0, error, strerror(error));
  return result;
}

}  // namespace

const char* peer_description(const char* peer_text, int fd, char* scratch64) {
  if (peer_text) return peer_text;
  sockaddr_storage storage = {};
  socklen_t length = sizeof(storage);
  if (platform::socket_getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return "disconnected socket";
  }
  const int family = reinterpret_cast<sockaddr*>(&storage)->sa_family;
  if (family != AF_INET && family != AF_INET6) return "disconnected socket";
  const quarlo_sockaddr peer(reinterpret_cast<sockaddr*>(&storage));
  const MyString text = peer.sinful_text_exact();
  snprintf(scratch64, 64, "%s", text.c_str());
  return scratch64;
}

bool quarlo_read_saw_reset() { return last_end_was_reset; }

int quarlo_read(const char* peer_text, int fd, char* buf, int sz, int timeout, int flags,
                bool non_blocking) {
  char scratch[64];
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "quarlo_read(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n", fd,
            peer_description(peer_text, fd, scratch), sz, timeout, flags, non_blocking);
  }
  ASSERT(buf != 0);
  ASSERT(sz > 0);
  iovec part = {buf, static_cast<size_t>(sz)};
  // MSG_DONTWAIT: the descriptor's own mode never changes.
  if (non_blocking) return receive_once(peer_text, fd, &part, 1, sz, flags);
  Parts parts(&part, 1);
  return read_parts(peer_text, fd, parts, sz, Deadline::after_seconds(timeout), flags, nullptr);
}

int quarlo_read_until(const char* peer_text, int fd, char* buf, int sz, int64_t due, int flags,
                      int64_t* first_bytes_at) {
  ASSERT(buf != 0);
  ASSERT(sz > 0);
  const iovec part = {buf, static_cast<size_t>(sz)};
  Parts parts(&part, 1);
  return read_parts(peer_text, fd, parts, sz, Deadline(due), flags, first_bytes_at);
}

int quarlo_read_within(const char* peer_text, int fd, char* buf, int sz, int timeout, int64_t cap,
                       int64_t* first_bytes_at) {
  ASSERT(buf != 0);
  ASSERT(sz > 0);
  const iovec part = {buf, static_cast<size_t>(sz)};
  Parts parts(&part, 1);
  return read_parts(peer_text, fd, parts, sz, Deadline::after_seconds(timeout, cap), 0,
                    first_bytes_at);
}

int quarlo_readv(const char* peer_text, int fd, const iovec* parts, int count, int need,
                 int64_t due, bool non_blocking, int64_t* first_bytes_at) {
  ASSERT(parts != 0);
  ASSERT(need > 0);
  ASSERT(count > 0 && count <= kMostParts);
  const int total = total_of(parts, count);
  ASSERT(need <= total);
  if (non_blocking) {
    return receive_once(peer_text, fd, const_cast<iovec*>(parts), count, total, 0);
  }
  Parts left(parts, count);
  return read_parts(peer_text, fd, left, need, Deadline(due), 0, first_bytes_at);
}

int quarlo_write(const char* peer_text, int fd, const char* buf, int sz, int timeout, int flags,
                 bool non_blocking) {
  char scratch[64];
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "quarlo_write(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n", fd,
            peer_description(peer_text, fd, scratch), sz, timeout, flags, non_blocking);
  }
  ASSERT(sz > 0);
  ASSERT(buf != 0);
  const iovec part = {const_cast<char*>(buf), static_cast<size_t>(sz)};
  if (non_blocking) return write_once(peer_text, fd, &part, 1, sz, flags);
  Parts parts(&part, 1);
  return write_parts(peer_text, fd, parts, sz, sz, Deadline::after_seconds(timeout), timeout,
                     flags);
}

int quarlo_writev(const char* peer_text, int fd, const iovec* parts, int count, int need,
                  int timeout, bool non_blocking) {
  ASSERT(parts != 0);
  ASSERT(count > 0 && count <= kMostParts);
  const int total = total_of(parts, count);
  ASSERT(need > 0 && need <= total);
  if (non_blocking) return write_once(peer_text, fd, parts, count, total, 0);
  Parts left(parts, count);
  return write_parts(peer_text, fd, left, need, total, Deadline::after_seconds(timeout), timeout,
                     0);
}

}  // namespace quarlo
