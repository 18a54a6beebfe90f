#include "quarlo_platform/transmit/transmit_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <time.h>

#include <algorithm>

#include "quarlo_platform/transmit/sigpipe_guard.h"

namespace quarlo_platform {

namespace {

// The host moves at most this much in one sendfile call.
constexpr int64_t kLargestSend = 0x7ffff000;

int64_t transmit_monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// O_NONBLOCK on the socket while it lives, when asked; the flags it had are
// put back.
class NonBlockingFor {
 public:
  NonBlockingFor(int socket, bool wanted) : socket_(socket) {
    if (!wanted) return;
    flags_ = fcntl(socket, F_GETFL);
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) {
      changed_ = fcntl(socket, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
  }
  ~NonBlockingFor() {
    const int saved = errno;
    if (changed_) fcntl(socket_, F_SETFL, flags_);
    errno = saved;
  }
  NonBlockingFor(const NonBlockingFor&) = delete;
  NonBlockingFor& operator=(const NonBlockingFor&) = delete;

 private:
  int socket_;
  int flags_ = -1;
  bool changed_ = false;
};

}  // namespace

int64_t transmit_file(int socket, int file, int64_t length, int timeout_seconds) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const bool timed = timeout_seconds > 0;
  SigpipeGuard no_sigpipe;
  NonBlockingFor non_blocking(socket, timed);

  int64_t sent = 0;
  while (sent < length) {
    const ssize_t result =
        sendfile(socket, file, nullptr, static_cast<size_t>(std::min(length - sent, kLargestSend)));
    if (result > 0) {
      sent += result;
      continue;
    }
    if (result == 0) {
      errno = EIO;  // the file is shorter than it was said to be
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The send buffer is full: wait until it takes more. The time-out limits
    // each wait, not the whole file, which may take far longer to send.
    const int64_t deadline = timed ? transmit_monotonic_ms() + int64_t{timeout_seconds} * 1000 : 0;
    for (;;) {
      int wait_ms = -1;
      if (timed) {
        const int64_t left = deadline - transmit_monotonic_ms();
        if (left <= 0) {
          errno = ETIMEDOUT;
          return -1;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000));
      }
      pollfd item = {socket, POLLOUT, 0};
      const int ready = poll(&item, 1, wait_ms);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return -1;
    }
  }
  return sent;
}

}  // namespace quarlo_platform
