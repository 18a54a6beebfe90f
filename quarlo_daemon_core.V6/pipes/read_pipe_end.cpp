// The read end of a daemon-core pipe: a registered end is watched for
// readable-or-hung-up; a non-blocking read takes what is there at once.
#include <algorithm>
#include <cerrno>

#include "quarlo_daemon_core.V6/pipes/core_lock_released.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_platform/pipes/pipe_ends.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Prepares a pipe's read end, tells a watcher what to wait for, and reads from the descriptor.
// pre_wait insists that the end is registered. read asks wait_watched first and turns a refusal
// into EWOULDBLOCK, then makes a single read; the core lock is released around that read only when
// the end is blocking.
ReadPipeEnd::ReadPipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size)
    : PipeEnd(descriptor, overlapped, nonblocking, pipe_size) {
  if (nonblocking) quarlo_platform::set_pipe_end_nonblocking(descriptor);
}

quarlo_platform::WaitHandle ReadPipeEnd::pre_wait() {
  if (!registered_.load()) EXCEPT("Assertion ERROR on (%s)", "m_registered");
  return {fd_, false};
}

bool ReadPipeEnd::post_wait() { return true; }

bool ReadPipeEnd::is_ready() { return quarlo_platform::pipe_end_readable_now(fd_); }

int ReadPipeEnd::read(void* buffer, int length) {
  if (length == 0) return 0;
  errno = EINVAL;
  // A positive pipe size caps the request: with size 4096, a length of 10000 asks for 4096 bytes.
  // Otherwise length alone is the limit.
  const size_t amount = static_cast<size_t>(std::min(pipe_size_ > 0 ? pipe_size_ : length, length));
  if (!wait_watched(nonblocking_)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  ssize_t got;
  if (nonblocking_) {
    got = quarlo_platform::read_pipe_end(fd_, buffer, amount);
  } else {
    CoreLockReleased unlocked;
    got = quarlo_platform::read_pipe_end(fd_, buffer, amount);
  }
  if (got >= 0) return static_cast<int>(got);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    errno = EWOULDBLOCK;
    return -1;
  }
  // The code is saved before logging and put back after, so the caller sees the read's own errno.
  const int error = errno;
  dprintf(D_ALWAYS, "ReadFile error: %d\n", error);
  errno = error;
  return -1;
}

}  // namespace quarlo
