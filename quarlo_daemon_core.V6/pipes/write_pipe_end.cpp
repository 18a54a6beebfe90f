// The write end of a daemon-core pipe: an overlapped end hands the host
// what it takes at once and keeps the rest in flight, flushed by its
// watcher, by the next write or by the closing thread.
#include <cerrno>

#include "quarlo_daemon_core.V6/pipes/core_lock_released.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_platform/pipes/pipe_ends.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

WritePipeEnd::WritePipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size)
    : PipeEnd(descriptor, overlapped, nonblocking, pipe_size) {
  if (overlapped) quarlo_platform::set_pipe_end_nonblocking(descriptor);
}

quarlo_platform::WaitHandle WritePipeEnd::pre_wait() { return {fd_, true}; }

bool WritePipeEnd::post_wait() {
  if (!in_flight_.empty()) flush_once();
  return in_flight_.empty();
}

bool WritePipeEnd::is_ready() { return in_flight_.empty(); }

bool WritePipeEnd::flush_once() {
  while (!in_flight_.empty()) {
    const ssize_t put = quarlo_platform::write_pipe_end(fd_, in_flight_.data(), in_flight_.size());
    if (put > 0) {
      in_flight_.erase(0, static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    last_error_ = put < 0 ? errno : EIO;
    in_flight_.clear();
    in_flight_.shrink_to_fit();
    return false;
  }
  in_flight_.shrink_to_fit();
  return true;
}

bool WritePipeEnd::complete_write(bool nonblocking) {
  while (!in_flight_.empty()) {
    const quarlo_platform::WaitHandle writable = pre_wait();
    int result;
    {
      CoreLockReleased unlocked;
      result = quarlo_platform::wait_for_any(&writable, 1, nonblocking ? 0 : -1);
    }
    if (result == quarlo_platform::kWaitTimedOut) return false;
    if (result != 0) EXCEPT("Assertion ERROR on (%s)", kWaitAssertion);
    if (!flush_once()) {
      dprintf(D_ALWAYS, "GetOverlappedResult error: %d\n", last_error_);
      break;
    }
  }
  return true;
}

int WritePipeEnd::write(const void* buffer, int length) {
  errno = EINVAL;
  const char* bytes = static_cast<const char*>(buffer);
  if (!overlapped_) {
    // A plain end: every byte goes now, the lock given up meanwhile.
    CoreLockReleased unlocked;
    int done = 0;
    while (done < length) {
      const ssize_t put =
          quarlo_platform::write_pipe_end(fd_, bytes + done, static_cast<size_t>(length - done));
      if (put <= 0) {
        const int error = put < 0 ? errno : EIO;
        dprintf(D_ALWAYS, "WriteFile error: %d\n", error);
        errno = error;
        return -1;
      }
      done += static_cast<int>(put);
    }
    return done;
  }
  if (!wait_watched(nonblocking_) || !complete_write(nonblocking_)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  if (last_error_ == 0 && length > 0) {
    in_flight_.assign(bytes, static_cast<size_t>(length));
    flush_once();
  }
  if (last_error_ != 0) {
    // The reader has gone (or the write failed): so it stays.
    errno = last_error_ == EPIPE ? EPIPE : last_error_;
    return -1;
  }
  return length;
}

}  // namespace quarlo
