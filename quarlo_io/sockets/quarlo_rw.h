// Timed reads and writes of an exact number of bytes on a TCP socket.
//
// Results: the byte count on success; 0 "would block" (non-blocking mode
// only); -1 failure, time-out included; -2 the peer closed the connection,
// in an orderly way or by reset (reads only: a write to a closed peer is -1).
// A time-out above 0 is one absolute deadline for the whole call: retries
// after a temporary error or a signal never extend it. A signal never fails
// a call. Every message names the peer: peer_text when given, else the
// peer's address, else "disconnected socket".
#pragma once

#include <cstdint>

#include "quarlo_platform/sockets/socket_calls.h"

namespace quarlo {

// flags go to the receive call unchanged (MSG_PEEK may be among them).
int quarlo_read(const char* peer_text, int fd, char* buf, int sz, int timeout, int flags,
                bool non_blocking);
// The blocking read under an absolute deadline on the monotonic clock
// (nanoseconds; 0 none), for a caller whose several reads share one
// deadline. first_bytes_at, when given, receives the monotonic time the
// first bytes arrived.
int quarlo_read_until(const char* peer_text, int fd, char* buf, int sz, int64_t due, int flags,
                      int64_t* first_bytes_at = nullptr);
// The blocking read under the earlier of timeout seconds (0 none) and the
// absolute cap (0 none), the seconds counted from the first wait: a read
// the socket answers at once never reads the clock.
int quarlo_read_within(const char* peer_text, int fd, char* buf, int sz, int timeout, int64_t cap,
                       int64_t* first_bytes_at = nullptr);
// Whether the last read of this thread that gave -2 saw a reset (or
// another loss of the connection) rather than an orderly close.
bool quarlo_read_saw_reset();
// flags go to the send call unchanged.
int quarlo_write(const char* peer_text, int fd, const char* buf, int sz, int timeout, int flags,
                 bool non_blocking);

// Scatter and gather forms, for the framing's packets. They never wait while
// the socket has room or data: a wait (one poll of this one socket) comes
// only when a call would block.
//
// Reads into parts in order at least `need` bytes (0 < need <= their
// total), and beyond them whatever more the same receive brought, never
// more than the parts hold. Blocking reads run under the absolute monotonic
// deadline `due` (0 none); non_blocking makes one attempt (0 would block,
// or fewer than need).
int quarlo_readv(const char* peer_text, int fd, const iovec* parts, int count, int need,
                 int64_t due, bool non_blocking, int64_t* first_bytes_at = nullptr);
// Writes at least `need` bytes of parts under one time-out (as
// quarlo_write), and after them what the socket takes without waiting; the
// count. non_blocking makes one attempt (0 would block). A timed write
// looks first whether the peer closed, until it is seen to send data.
int quarlo_writev(const char* peer_text, int fd, const iovec* parts, int count, int need,
                  int timeout, bool non_blocking);

// The text naming the peer in messages; scratch64 holds at least 64 bytes.
const char* peer_description(const char* peer_text, int fd, char* scratch64);

}  // namespace quarlo
