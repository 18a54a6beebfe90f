// Sending a file's bytes on a connected socket without copying them through
// the caller: the host's sendfile in a loop.
//
// sendfile has no MSG_NOSIGNAL, so SIGPIPE is blocked on the calling thread
// for the call, and one that the call raised is taken away before the mask
// is restored: a peer that went away gives EPIPE, and the process's signal
// dispositions are never touched.
#pragma once

#include <cstdint>

namespace quarlo_platform {

// Sends length bytes of file from its current position on socket, which
// advances. With timeout_seconds > 0 the socket is switched to non-blocking
// for the call (and back), and a full send buffer is waited out with poll
// for at most that long each time; 0 waits without limit. The bytes sent
// (all of length), or -1 with errno set: ETIMEDOUT when the peer took
// nothing for the whole time-out, EPIPE or ECONNRESET when it went away,
// EIO when the file ended early.
int64_t transmit_file(int socket, int file, int64_t length, int timeout_seconds);

}  // namespace quarlo_platform
