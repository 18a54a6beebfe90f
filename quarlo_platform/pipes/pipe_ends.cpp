/*
 * Stateless wrappers around fcntl, read, write and poll on a descriptor the caller owns; none of
 * them closes it.
 */
#include "quarlo_platform/pipes/pipe_ends.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quarlo_platform/transmit/sigpipe_guard.h"

namespace quarlo_platform {

bool set_pipe_end_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the ones just read are passed back with
  // O_NONBLOCK added.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_pipe_buffer_size(int fd, int size) { return fcntl(fd, F_SETPIPE_SZ, size) >= 0; }

ssize_t read_pipe_end(int fd, void* buffer, size_t size) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t write_pipe_end(int fd, const void* bytes, size_t size) {
  SigpipeGuard no_sigpipe;
  ssize_t put;
  do {
    put = write(fd, bytes, size);
  } while (put < 0 && errno == EINTR);
  return put;
}

bool pipe_end_readable_now(int fd) {
  pollfd item{fd, POLLIN, 0};
  // A hang-up or error counts as readable because a read then returns at once.
  return poll(&item, 1, 0) > 0 && (item.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace quarlo_platform
