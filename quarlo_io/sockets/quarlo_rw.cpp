#include "quarlo_io/sockets/quarlo_rw.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "quarlo_platform/clock.h"
#include "quarlo_platform/socket_calls.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/mark_thread.h"

namespace quarlo {

namespace {

namespace platform = quarlo_platform;

// The absolute deadline of a timed call on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(int64_t end) : end_(end) {}
  int64_t remaining_nanoseconds() const { return end_ - platform::monotonic_nanoseconds(); }
  bool passed() const { return remaining_nanoseconds() <= 0; }
  void arm(Selector& selector) const {
    const int64_t left = remaining_nanoseconds();
    selector.arm_timeout(left / 1000000000, (left % 1000000000 + 999) / 1000);
  }

 private:
  int64_t end_;
};

// recv() again while a signal cuts it short.
long receive(int fd, void* buf, int size, int flags) {
  long result;
  do {
    result = platform::socket_recv(fd, buf, static_cast<size_t>(size), flags);
  } while (result < 0 && errno == EINTR);
  return result;
}

long transmit(int fd, const void* buf, int size, int flags) {
  long result;
  do {
    result = platform::socket_send(fd, buf, static_cast<size_t>(size), flags);
  } while (result < 0 && errno == EINTR);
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

int quarlo_read(const char* peer_text, int fd, char* buf, int sz, int timeout, int flags,
                bool non_blocking) {
  char scratch[64];
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "quarlo_read(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n", fd,
            peer_description(peer_text, fd, scratch), sz, timeout, flags, non_blocking);
  }
  ASSERT(buf != 0);
  ASSERT(sz > 0);

  if (non_blocking) {
    if (platform::socket_set_nonblocking(fd, true) != 0) return -1;
    int result = static_cast<int>(receive(fd, buf, sz, flags));
    const int error = errno;
    if (result > 0) {
      // fewer bytes than asked is fine here
    } else if (result == 0 && !(flags & MSG_PEEK)) {
      dprintf(D_FULLDEBUG,
              "quarlo_read(): Socket closed when trying to read %d bytes from %s in non-blocking "
              "mode\n",
              sz, peer_description(peer_text, fd, scratch));
      result = -2;
    } else if (result < 0 && platform::error_is_connection_lost(error)) {
      dprintf(D_ALWAYS,
              "quarlo_read(): Socket closed abnormally when trying to read %d bytes from %s in "
              "non-blocking mode, errno=%d %s\n",
              sz, peer_description(peer_text, fd, scratch), error, strerror(error));
      result = -2;
    } else if (result < 0 && platform::error_is_would_block(error)) {
      result = 0;
    } else {
      dprintf(D_ALWAYS,
              "quarlo_read() failed: recv() %d bytes from %s returned %d, timeout=%d, errno=%d "
              "%s.\n",
              sz, peer_description(peer_text, fd, scratch), result, timeout, error,
              strerror(error));
    }
    if (platform::socket_set_nonblocking(fd, false) != 0) result = -1;
    return result;
  }

  const int64_t due =
      timeout > 0 ? platform::monotonic_nanoseconds() + int64_t{timeout} * 1000000000 : 0;
  return quarlo_read_until(peer_text, fd, buf, sz, due, flags);
}

int quarlo_read_until(const char* peer_text, int fd, char* buf, int sz, int64_t due, int flags,
                      int64_t* first_bytes_at) {
  char scratch[64];
  ASSERT(buf != 0);
  ASSERT(sz > 0);
  const bool timed = due > 0;
  Selector selector;
  selector.add_fd(fd, Selector::IO_READ);
  const Deadline deadline(due);
  int nr = 0;
  while (nr < sz) {
    if (timed) {
      if (deadline.passed()) {
        dprintf(D_ALWAYS, "quarlo_read(): timeout reading %d bytes from %s.\n", sz,
                peer_description(peer_text, fd, scratch));
        return -1;
      }
      deadline.arm(selector);
      if (dprintf_category_enabled(D_NETWORK)) dprintf(D_NETWORK, "quarlo_read(): fd=%d\n", fd);
      selector.run();
      dprintf(D_NETWORK, "quarlo_read(): select returned %d\n", selector.ready_count());
      if (selector.did_time_out()) {
        dprintf(D_ALWAYS, "quarlo_read(): timeout reading %d bytes from %s.\n", sz,
                peer_description(peer_text, fd, scratch));
        return -1;
      }
      if (selector.was_signalled()) continue;
      if (!selector.fds_are_ready()) {
        const int error = selector.select_errno();
        dprintf(D_ALWAYS,
                "quarlo_read() failed: select() returns %d, reading %d bytes from %s (errno=%d "
                "%s).\n",
                selector.ready_count(), sz, peer_description(peer_text, fd, scratch), error,
                strerror(error));
        return -1;
      }
    }

    thread_safe_transition(1, false, "recv", nullptr, __FILE__, __LINE__);
    const long result = receive(fd, buf + nr, sz - nr, timed ? flags | MSG_DONTWAIT : flags);
    const int error = errno;
    thread_safe_transition(2, false, "recv", nullptr, __FILE__, __LINE__);

    if (result > 0) {
      if (nr == 0 && first_bytes_at) *first_bytes_at = platform::monotonic_nanoseconds();
      nr += static_cast<int>(result);
      continue;
    }
    if (result == 0) {
      dprintf(D_FULLDEBUG, "quarlo_read(): Socket closed when trying to read %d bytes from %s\n",
              sz, peer_description(peer_text, fd, scratch));
      return -2;
    }
    if (platform::error_is_would_block(error)) {
      dprintf(D_FULLDEBUG,
              "quarlo_read(): recv() returned temporary error %d %s,still trying to read from "
              "%s\n",
              error, strerror(error), peer_description(peer_text, fd, scratch));
      continue;
    }
    if (platform::error_is_connection_lost(error)) {
      dprintf(D_ALWAYS,
              "quarlo_read(): Socket closed abnormally when trying to read %d bytes from %s, "
              "errno=%d %s\n",
              sz, peer_description(peer_text, fd, scratch), error, strerror(error));
      return -2;
    }
    dprintf(D_ALWAYS,
            "quarlo_read() failed: recv(fd=%d) returned %d, errno = %d %s, reading %d bytes from "
            "%s.\n",
            fd, static_cast<int>(result), error, strerror(error), sz,
            peer_description(peer_text, fd, scratch));
    return -1;
  }
  ASSERT(nr == sz);
  return nr;
}

int quarlo_write(const char* peer_text, int fd, const char* buf, int sz, int timeout, int flags,
                 bool non_blocking) {
  char scratch[64];
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "quarlo_write(fd=%d %s,,size=%d,timeout=%d,flags=%d,non_blocking=%d)\n",
            fd, peer_description(peer_text, fd, scratch), sz, timeout, flags, non_blocking);
  }
  ASSERT(sz > 0);
  ASSERT(buf != 0);

  if (non_blocking) {
    if (platform::socket_set_nonblocking(fd, true) != 0) return -1;
    int result = static_cast<int>(transmit(fd, buf, sz, flags));
    const int error = errno;
    if (result <= 0) {
      if (result < 0 && platform::error_is_would_block(error)) {
        result = 0;
      } else {
        dprintf(D_ALWAYS,
                "quarlo_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d "
                "%s.\n",
                sz, peer_description(peer_text, fd, scratch), result, timeout, error,
                strerror(error));
      }
    }
    if (platform::socket_set_nonblocking(fd, false) != 0) result = -1;
    return result;
  }

  Selector selector;
  selector.add_fd(fd, Selector::IO_READ);
  selector.add_fd(fd, Selector::IO_WRITE);
  selector.add_fd(fd, Selector::IO_EXCEPT);
  bool watch_readability = true;
  const Deadline deadline(
      timeout > 0 ? platform::monotonic_nanoseconds() + int64_t{timeout} * 1000000000 : 0);
  int nw = 0;
  while (nw < sz) {
    if (timeout > 0) {
      if (deadline.passed()) {
        dprintf(D_ALWAYS, "quarlo_write(): timed out writing %d bytes to %s\n", sz,
                peer_description(peer_text, fd, scratch));
        return -1;
      }
      deadline.arm(selector);
      if (watch_readability) {
        selector.add_fd(fd, Selector::IO_READ);
      } else {
        selector.remove_fd(fd, Selector::IO_READ);
      }
      selector.run();
      if (selector.did_time_out()) {
        dprintf(D_ALWAYS, "quarlo_write(): timed out writing %d bytes to %s\n", sz,
                peer_description(peer_text, fd, scratch));
        return -1;
      }
      if (selector.was_signalled()) continue;
      if (!selector.fds_are_ready()) {
        dprintf(D_ALWAYS, "quarlo_write() failed: select() returns %d, writing %d bytes to %s.\n",
                selector.ready_count(), sz, peer_description(peer_text, fd, scratch));
        return -1;
      }
      if (selector.fd_ready(fd, Selector::IO_READ)) {
        dprintf(D_NETWORK, "quarlo_write(): socket %d is readable\n", fd);
        char peeked;
        const long seen = receive(fd, &peeked, 1, MSG_PEEK);
        const int error = errno;
        if (seen > 0) {
          // The peer sent data, not an end of connection: stop watching it.
          watch_readability = false;
          continue;
        }
        if (seen == 0) {
          dprintf(D_ALWAYS, "quarlo_write(): Socket closed when trying to write %d bytes to %s, fd "
                  "is %d\n",
                  sz, peer_description(peer_text, fd, scratch), fd);
          return -1;
        }
        if (!platform::error_is_would_block(error)) {
          dprintf(D_ALWAYS,
                  "quarlo_write(): Socket closed when trying to write %d bytes to %s, fd is %d, "
                  "errno=%d %s\n",
                  sz, peer_description(peer_text, fd, scratch), fd, error, strerror(error));
          return -1;
        }
      }
    }

    // With a deadline the send never blocks: a peer that stops reading would
    // otherwise hold a blocking socket past it.
    thread_safe_transition(1, false, "send", nullptr, __FILE__, __LINE__);
    const long result = transmit(fd, buf + nw, sz - nw, timeout > 0 ? flags | MSG_DONTWAIT : flags);
    const int error = errno;
    thread_safe_transition(2, false, "send", nullptr, __FILE__, __LINE__);

    if (result > 0) {
      nw += static_cast<int>(result);
      continue;
    }
    if (result < 0 && platform::error_is_would_block(error)) {
      dprintf(D_FULLDEBUG,
              "quarlo_write(): send() returned temporary error %d %s,still trying to write %d "
              "bytes to %s\n",
              error, strerror(error), sz, peer_description(peer_text, fd, scratch));
      continue;
    }
    dprintf(D_ALWAYS,
            "quarlo_write() failed: send() %d bytes to %s returned %d, timeout=%d, errno=%d %s.\n",
            sz, peer_description(peer_text, fd, scratch), static_cast<int>(result), timeout, error,
            strerror(error));
    return -1;
  }
  ASSERT(nw == sz);
  return nw;
}

}  // namespace quarlo
