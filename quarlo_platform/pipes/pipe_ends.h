// One end of a host pipe as the daemon core's pipe ends use it: reads and
// writes that never raise SIGPIPE, the non-blocking switch, the pipe's
// buffer size and readiness without waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quarlo_platform {

// O_NONBLOCK on the end's own open file (the other end keeps its mode).
bool set_pipe_end_nonblocking(int fd);
// Asks the host for a buffer of size bytes (it gives a page at least);
// false when refused, the pipe keeping its size.
bool set_pipe_buffer_size(int fd, int size);
// One read, repeated after a signal: bytes, 0 at end of file, -1 with
// errno (EAGAIN when a non-blocking end has nothing yet).
ssize_t read_pipe_end(int fd, void* buffer, size_t size);
// One write under the SIGPIPE guard, repeated after a signal: the bytes the
// host took, -1 with errno (EAGAIN when a non-blocking end is full, EPIPE
// when the reader has gone).
ssize_t write_pipe_end(int fd, const void* bytes, size_t size);
// Whether a read end has input or has lost its writers, without waiting.
bool pipe_end_readable_now(int fd);

}  // namespace quarlo_platform
