// Streams and timed reads over the pipes that connect us to our children.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/transmit/sigpipe_guard.h"

namespace quarlo_platform {
namespace {

// The cookie is the descriptor's number itself, not an address; it is never dereferenced and there
// is nothing to free.
int descriptor_of(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

// Writes everything; a reader that has gone away shows as EPIPE rather
// than ending the process.
ssize_t write_all_without_sigpipe(void* cookie, const char* bytes, size_t size) {
  const int fd = descriptor_of(cookie);
  // Held across the whole loop, since any of the partial writes may be the one that meets a closed
  // pipe.
  SigpipeGuard no_sigpipe;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int close_descriptor(void* cookie) {
  // A close interrupted by a signal has still released the descriptor.
  if (close(descriptor_of(cookie)) != 0 && errno != EINTR) return -1;
  return 0;
}

// Monotonic, so that setting the wall clock neither stretches nor cuts a timeout.
int64_t pipe_monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// A negative value stands for an end that is not open and is ignored.
void close_pipe_end(int fd) {
  if (fd >= 0) close(fd);
}

FILE* open_pipe_stream(int fd, const char* mode) {
  if (fd < 0 || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Reading raises no SIGPIPE, so a plain stdio stream will do. Either kind of stream owns the
  // descriptor once opened, and fclose closes it.
  if (mode[0] == 'r') return fdopen(fd, mode);
  cookie_io_functions_t io{};
  io.write = write_all_without_sigpipe;
  io.close = close_descriptor;
  return fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
}

int64_t read_with_timeout(int fd, void* buffer, size_t size, int64_t timeout_ms) {
  // A fixed deadline keeps retries from restarting the full wait. A negative timeout waits without
  // limit; 0 checks once.
  const int64_t deadline = timeout_ms < 0 ? -1 : pipe_monotonic_ms() + timeout_ms;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - pipe_monotonic_ms();
      wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // poll also reports a hang-up as ready; read then delivers what is left in the pipe, and after
    // that 0 for end of file.
    const ssize_t n = read(fd, buffer, size);
    // With EAGAIN the data is no longer there, so the wait resumes with the time that remains.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

}  // namespace quarlo_platform
