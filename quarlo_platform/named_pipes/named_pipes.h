// Named pipes: "//./pipe/X" and "\\.\pipe\X" are Unix-domain stream sockets
// named X in the state root's "pipes" directory. A name too long for a
// socket address is shortened to a hash of itself.
//
// One connection carries one exchange. Errors are the platform codes of
// last_error.h: a pipe that does not exist, or a socket file that nobody
// listens on, is kErrorFileNotFound (2); a wait that runs out of time is
// kErrorSemTimeout (121), as a timed pipe wait reports it.
//
// Every wait takes a time limit in milliseconds; a negative limit waits
// without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarlo_platform {

constexpr uint32_t kErrorSemTimeout = 121;

// The socket path of a pipe name; empty (error set) when the state root
// cannot be had.
std::string named_pipe_socket_path(const char* name);

// Connects to the pipe, waiting while its server's backlog is full. The
// descriptor, or -1 with *error set.
int named_pipe_connect(const char* name, uint32_t* error, int64_t timeout_ms = -1);

// Makes the pipe and listens on it (a stale socket file is replaced). The
// listening descriptor, or -1 with *error set.
int named_pipe_listen(const char* name, uint32_t* error);
// Removes the pipe's socket file, so that a pipe whose server has ended
// leaves nothing behind.
void named_pipe_remove(const char* name);
// The next connection to a listening pipe, or -1 with *error set.
int named_pipe_accept(int listener, uint32_t* error);

// Moves exactly size bytes within the time limit (the whole of them, not
// each piece); an end of data before them, or any other failure, is false
// with *error set (kErrorBrokenPipe for a peer gone).
bool named_pipe_write(int fd, const void* data, size_t size, uint32_t* error,
                      int64_t timeout_ms = -1);
bool named_pipe_read(int fd, void* buffer, size_t size, uint32_t* error, int64_t timeout_ms = -1);

// Socket hand-over: bytes that carry descriptors (SCM_RIGHTS).
// The write sends size bytes with descriptor attached to the first sendmsg
// (the rest, if the host took only part, follows as named_pipe_write does).
bool named_pipe_write_with_descriptor(int fd, const void* data, size_t size, int descriptor,
                                      uint32_t* error, int64_t timeout_ms = -1);
// Reads exactly size bytes as named_pipe_read does; every descriptor that
// came with them is appended to *descriptors (received close-on-exec), on
// failure too, so that the caller closes what it will not use. When the
// sender attached more than the room kept for them, the host closed the rest
// and one -1 is appended in their place.
bool named_pipe_read_with_descriptors(int fd, void* buffer, size_t size,
                                      std::vector<int>* descriptors, uint32_t* error,
                                      int64_t timeout_ms = -1);
// Takes what has arrived of the size bytes without waiting: *got is the
// count (0 when nothing has), and descriptors come as above. False, with
// *error set, at the end of data or on any other failure.
bool named_pipe_read_available(int fd, void* buffer, size_t size, size_t* got,
                               std::vector<int>* descriptors, uint32_t* error);
// Closes every valid descriptor of the list and empties it.
void close_received_descriptors(std::vector<int>* descriptors);

// Wakes a thread blocked on the pipe: a listening pipe's accept and a
// connected pipe's reads and writes return at once. The descriptor stays
// open until named_pipe_close.
void named_pipe_shutdown(int fd);

void named_pipe_close(int fd);

}  // namespace quarlo_platform
