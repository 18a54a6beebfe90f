// Delegation of an X.509 proxy over a ReliSock: the delegation code moves
// its blocks through two callbacks bound to the socket, each block a message
// of its own (a 64-bit length, then the bytes).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/x509/proxy_delegation.h"
#include "quarlo_utils/x509/x509_error.h"

namespace quarlo {

namespace {

// Proxy chains are a few kilobytes; a peer may not make this side allocate
// more than this for one block.
constexpr uint64_t kLargestBlock = 1024 * 1024;

// Ends the message in progress in the stream's current direction, so that
// the delegation's own messages start on a clean boundary.
bool flush_current_direction(ReliSock& sock) {
  // Direction 2 picks the stream's current coding, so the same helper serves senders and
  // receivers. If preparing fails, for instance on a message not read to its end, end_of_message()
  // is not called.
  return sock.prepare_for_nobuffering(2) && sock.end_of_message();
}

// The two callbacks switch the stream to encode or decode for each block, so the direction the
// caller had must be saved before the delegation code runs and set again afterwards.
void restore_direction(ReliSock& sock, bool was_encoding) {
  if (was_encoding) {
    sock.encode();
  } else {
    sock.decode();
  }
}

}  // namespace

// Sends one block as one message; arg is the ReliSock given to the delegation code. Returns 0, or
// -1 if any step failed.
int relisock_gsi_put(void* arg, void* buf, size_t size) {
  auto* sock = static_cast<ReliSock*>(arg);
  sock->encode();
  // A fixed 64-bit type keeps the length the same on the wire whatever the width of size_t on
  // either end.
  uint64_t length = size;
  bool ok = true;
  if (!sock->code(length)) {
    dprintf(D_ALWAYS, "failure sending size (%lu) over sock\n", static_cast<unsigned long>(size));
    // An empty block is just its length. The size limit is tested before the cast, so the value
    // always fits an int.
    ok = false;
  } else if (size != 0 &&
             (size > kLargestBlock || !buf || !sock->code_block_ok(buf, static_cast<int>(size)))) {
    dprintf(D_ALWAYS, "failure sending data (%lu bytes) over sock\n",
            static_cast<unsigned long>(size));
    ok = false;
  }
  // The message is ended after a failure as well, and a failure to end it fails the block.
  if (!sock->end_of_message()) ok = false;
  if (!ok) {
    dprintf(D_ALWAYS, "relisock_gsi_put (write to socket) failure\n");
    return -1;
  }
  return 0;
}

// Receives one block sent by relisock_gsi_put(). On success the caller owns the malloc'd block; an
// empty block is a success with a null pointer and size 0. On failure the outputs keep the null
// and 0 set at the start.
int relisock_gsi_get(void* arg, void** bufp, size_t* sizep) {
  auto* sock = static_cast<ReliSock*>(arg);
  *bufp = nullptr;
  *sizep = 0;
  sock->decode();
  uint64_t length = 0;
  void* block = nullptr;
  // The peer's length is checked before anything is allocated: 1048576 passes, 1048577 is refused
  // without a malloc.
  bool ok = sock->code(length) != 0 && length <= kLargestBlock;
  if (ok && length != 0) {
    block = malloc(static_cast<size_t>(length));
    if (!block) {
      dprintf(D_ALWAYS, "malloc failure relisock_gsi_get\n");
      ok = false;
    } else {
      ok = sock->code_block_ok(block, static_cast<int>(length)) != 0;
    }
  }
  if (!sock->end_of_message()) ok = false;
  if (!ok) {
    dprintf(D_ALWAYS, "relisock_gsi_get (read from socket) failure\n");
    // Covers a block that was allocated but not filled or not properly ended; where none was
    // allocated, free() gets null and does nothing.
    free(block);
    return -1;
  }
  *bufp = block;
  *sizep = static_cast<size_t>(length);
  return 0;
}

// Returns 0 when the delegation is complete, 1 when the caller has been given the state and must
// finish it, and 2 on failure.
int ReliSock::get_x509_delegation(const char* destination, bool flush_buffers,
                                  X509DelegationState** state_out) {
  const bool was_encoding = is_encode();
  if (!flush_current_direction(*this)) {
    dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): failed to flush buffers\n");
    return 2;
  }

  X509DelegationState* state = nullptr;
  const int started =
      accept_proxy_delegation(destination, relisock_gsi_get, this, relisock_gsi_put, this, &state);
  if (started == -1) {
    dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): delegation failed: %s\n",
            x509_last_error_text());
    return 2;
  }
  // Only the first half has run here, so a result of 0, meaning nothing is left to finish, is
  // treated as an error.
  if (started == 0) {
    dprintf(D_ALWAYS, "Programmer error: x509_receive_delegation completed unexpectedy.\n");
    return 2;
  }

  // Must come before the finishing call, which takes its own note of the current direction and
  // would otherwise save the one the last callback left.
  restore_direction(*this, was_encoding);
  // A caller that passes state_out gets control back between the halves and later hands the state
  // to get_x509_delegation_finish().
  if (state_out) {
    *state_out = state;
    return 1;
  }
  return get_x509_delegation_finish(destination, flush_buffers, state);
}

// The second half only receives, so it needs just the get callback. Returns 0 or 2.
int ReliSock::get_x509_delegation_finish(const char* destination, bool flush_buffers,
                                         X509DelegationState* state) {
  const bool was_encoding = is_encode();
  if (complete_proxy_delegation(relisock_gsi_get, this, state) != 0) {
    dprintf(D_ALWAYS, "ReliSock::get_x509_delegation_finish(): delegation failed to complete: %s\n",
            x509_last_error_text());
    return 2;
  }

  if (flush_buffers) {
    const int fd = safe_open_existing(destination, _O_WRONLY);
    if (fd < 0 || fsync_if_enabled(fd) < 0) {
      dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): open/fsync failed, errno=%d (%s)\n",
              errno, strerror(errno));
    }
    // The descriptor is closed even when the sync failed; only a failed open leaves nothing to
    // close.
    if (fd >= 0) quarlo_platform::close_descriptor(fd);
  }

  restore_direction(*this, was_encoding);
  // Works on the current direction, so the caller's must already be restored, or the wrong side
  // would be flushed.
  if (!flush_current_direction(*this)) {
    dprintf(D_ALWAYS, "ReliSock::get_x509_delegation(): failed to flush buffers afterwards\n");
    return 2;
  }
  return 0;
}

// The sending end of get_x509_delegation(), done in one call. It passes both callbacks because
// blocks travel both ways. Returns 0 or -1, and size is written only on success.
int ReliSock::put_x509_delegation(int64_t& size, const char* source, time_t expiration_time,
                                  time_t* result_expiration_time) {
  const bool was_encoding = is_encode();
  if (!flush_current_direction(*this)) {
    dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): failed to flush buffers\n");
    return -1;
  }
  if (delegate_proxy_file(source, expiration_time, result_expiration_time, relisock_gsi_get, this,
                          relisock_gsi_put, this) == -1) {
    dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): delegation failed: %s\n",
            x509_last_error_text());
    return -1;
  }
  restore_direction(*this, was_encoding);
  if (!flush_current_direction(*this)) {
    dprintf(D_ALWAYS, "ReliSock::put_x509_delegation(): failed to flush buffers afterwards\n");
    return -1;
  }
  size = 0;
  return 0;
}

}  // namespace quarlo
