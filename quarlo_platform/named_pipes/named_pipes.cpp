/*
 * Carries named pipes over Unix-domain stream sockets, with time limits and the passing of
 * descriptors. A name becomes a leaf, then a socket path, then an address; connect and accept
 * yield the descriptors that the transfer calls use. A timed call builds one Deadline and charges
 * its waits and retries to it, so partial progress does not extend the limit. Timed transfers poll
 * first and then move bytes with MSG_DONTWAIT, while unlimited ones simply block. Failures go both
 * to *error and to the last error. Received descriptors belong to the caller, even when the read
 * fails.
 */
#include "quarlo_platform/named_pipes/named_pipes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/state_root.h"
#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

namespace {

// The X of "//./pipe/X" or "\\.\pipe\X"; any other text is taken whole.
std::string pipe_leaf(const char* name) {
  // A null or empty name ends as "_", so the path never names the directory itself. "//./pipe/a/b"
  // loses its prefix and becomes "a_b".
  std::string text = name ? name : "";
  for (const char* prefix : {"//./pipe/", "\\\\.\\pipe\\"}) {
    if (text.compare(0, strlen(prefix), prefix) == 0) {
      text = text.substr(strlen(prefix));
      break;
    }
  }
  // The leaf is one file in the pipe directory.
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  return text.empty() ? "_" : text;
}

// Client and server each compute this for a long name, so a change here must reach both or they
// will look for different socket files.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool socket_address(const char* name, sockaddr_un* address, uint32_t* error) {
  std::string path = named_pipe_socket_path(name);
  if (path.empty()) {
    *error = last_error();
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Copies the terminator too; named_pipe_socket_path has already refused paths that would leave
  // no room for it.
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

uint32_t pipe_fail(uint32_t* error, int host_errno) {
  *error = set_last_error_from_errno(host_errno);
  return *error;
}

uint32_t fail_with(uint32_t* error, uint32_t code) {
  *error = code;
  set_last_error(code);
  return code;
}

// A read that got n <= 0 bytes: the end of the stream, or a reset by the
// other end, is a broken pipe; any other error is the host's.
void read_failed(ssize_t n, uint32_t* error) {
  // The sign of n is tested first because errno says nothing about a return of 0. Callers must not
  // make another host call before this one.
  if (n < 0 && errno != ECONNRESET) {
    pipe_fail(error, errno);
  } else {
    fail_with(error, kErrorBrokenPipe);
  }
}

// The end of a time limit on the monotonic clock; a negative limit has none.
class Deadline {
 public:
  // Longer limits are cut to this (a year), so the end cannot overflow.
  static constexpr int64_t kLongestLimitMs = int64_t{365} * 24 * 3600 * 1000;

  // The longest limit is about 3.15e16 ns, far below the int64_t maximum of about 9.2e18, so
  // adding it to the clock stays in range. An unlimited deadline keeps end_ns_ at 0, for which
  // remaining_ms() gives 0 as if expired, so callers must ask unlimited() first.
  explicit Deadline(int64_t timeout_ms)
      : unlimited_(timeout_ms < 0),
        end_ns_(unlimited_ ? 0
                           : monotonic_nanoseconds() +
                                 std::min<int64_t>(timeout_ms, kLongestLimitMs) * 1000000) {}
  bool unlimited() const { return unlimited_; }
  // Milliseconds left, rounded up; 0 once the limit has passed.
  int remaining_ms() const {
    const int64_t left = end_ns_ - monotonic_nanoseconds();
    if (left <= 0) return 0;
    // With 1 ns left this gives (1 + 999999) / 1000000 = 1. Rounding down would give 0 and let
    // wait_ready report a time-out before the limit.
    const int64_t ms = (left + 999999) / 1000000;
    // A 30-day limit is 2,592,000,000 ms, above INT_MAX at 2,147,483,647, so it is clipped and
    // wait_ready polls again for the rest.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  bool unlimited_;
  int64_t end_ns_;
};

// Waits until the descriptor is ready for events or the deadline passes
// (kErrorSemTimeout).
bool wait_ready(int fd, short events, const Deadline& deadline, uint32_t* error) {
  for (;;) {
    pollfd item{fd, events, 0};
    // The time left is worked out anew on each pass, so a signal does not restart the limit. A
    // limit already spent still polls once with 0, which lets a descriptor that is ready now
    // succeed.
    const int rc = ::poll(&item, 1, deadline.remaining_ms());
    // A hang-up or socket error also counts as ready; the send or receive that follows finds out
    // which and reports it.
    if (rc > 0) return true;
    if (rc == 0) {
      // A poll waits at most INT_MAX ms: a longer limit takes more than one.
      if (deadline.remaining_ms() > 0) continue;
      fail_with(error, kErrorSemTimeout);
      return false;
    }
    if (errno != EINTR) {
      pipe_fail(error, errno);
      return false;
    }
  }
}

// Bounds a blocking connect: on a Unix-domain socket the send time-out is
// how long connect waits for room in a full backlog.
void set_send_timeout(int fd, int ms) {
  // The microseconds part must stay below a million, hence the split: 1500 ms becomes 1 s and
  // 500000 us.
  timeval limit{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

std::string named_pipe_socket_path(const char* name) {
  std::string root;
  if (!state_root(&root)) {
    set_last_error_from_errno(errno);
    return "";
  }
  std::string directory = root + "/pipes";
  std::string problem;
  if (!make_private_directory(directory, 0700, &problem)) {
    set_last_error_from_errno(errno);
    return "";
  }
  std::string leaf = pipe_leaf(name);
  std::string path = directory + "/" + leaf;
  // The path must be shorter than sun_path to leave room for the terminator. The replacement leaf
  // is "h" and 16 hex digits, 17 characters, so a second failure means that the directory alone is
  // too long.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    char hashed[32];
    snprintf(hashed, sizeof hashed, "h%016llx", static_cast<unsigned long long>(fnv1a(leaf)));
    path = directory + "/" + hashed;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      set_last_error(kErrorFilenameTooLong);
      return "";
    }
  }
  return path;
}

int named_pipe_connect(const char* name, uint32_t* error, int64_t timeout_ms) {
  sockaddr_un address;
  if (!socket_address(name, &address, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    pipe_fail(error, errno);
    return -1;
  }
  // A blocking connect waits while the server's backlog is full.
  const Deadline deadline(timeout_ms);
  int rc;
  // An interrupted connect goes round with the send time-out set again from what is left, not from
  // the full limit.
  do {
    // A send time-out of 0 would mean none: the last wait is at least 1 ms.
    if (!deadline.unlimited()) set_send_timeout(fd, std::max(deadline.remaining_ms(), 1));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept before close, which may change errno and so the choice of error below.
    int host_errno = errno;
    ::close(fd);
    if (host_errno == ENOENT || host_errno == ECONNREFUSED) {
      // A missing socket file and one that nobody listens on look the same to the caller: no such
      // pipe.
      fail_with(error, kErrorFileNotFound);
    } else if (!deadline.unlimited() && (host_errno == EAGAIN || host_errno == ETIMEDOUT)) {
      // A Unix-domain connect whose send time-out runs out fails with EAGAIN, which is therefore a
      // time-out here and not a host error.
      fail_with(error, kErrorSemTimeout);
    } else {
      pipe_fail(error, host_errno);
    }
    return -1;
  }
  // The option stays with the socket, so without this reset a later unlimited write could fail
  // once the connect limit's remainder had passed. Here 0 means no time-out.
  if (!deadline.unlimited()) set_send_timeout(fd, 0);
  return fd;
}

int named_pipe_listen(const char* name, uint32_t* error) {
  sockaddr_un address;
  if (!socket_address(name, &address, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    pipe_fail(error, errno);
    return -1;
  }
  ::unlink(address.sun_path);
  // bind refuses a path that exists, so a socket file left by an earlier server has to be unlinked
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    int host_errno = errno;
    ::close(fd);
    pipe_fail(error, host_errno);
    return -1;
  }
  return fd;
}

// Best effort: the unlink result is ignored, so a file already gone does no harm. Only the name
// disappears; open connections carry on.
void named_pipe_remove(const char* name) {
  sockaddr_un address;
  uint32_t error = 0;
  if (socket_address(name, &address, &error)) ::unlink(address.sun_path);
}

int named_pipe_accept(int listener, uint32_t* error) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) pipe_fail(error, errno);
  return fd;
}

bool named_pipe_write(int fd, const void* data, size_t size, uint32_t* error, int64_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  // POLLOUT promises room for some bytes, not for all of size. A blocking send could then wait
  // past the deadline for the rest, so a timed write must not block in send itself.
  const int flags = MSG_NOSIGNAL | (deadline.unlimited() ? 0 : MSG_DONTWAIT);
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    if (!deadline.unlimited() && !wait_ready(fd, POLLOUT, deadline, error)) return false;
    ssize_t n = ::send(fd, next, size, flags);
    // EAGAIN after a successful poll means the room has gone again; the next pass waits in
    // wait_ready, which ends the loop once time is up.
    if (n < 0 && (errno == EINTR || (!deadline.unlimited() && errno == EAGAIN))) continue;
    if (n <= 0) {
      if (n < 0 && errno != EPIPE && errno != ECONNRESET) {
        pipe_fail(error, errno);
      } else {
        fail_with(error, kErrorBrokenPipe);
      }
      return false;
    }
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool named_pipe_read(int fd, void* buffer, size_t size, uint32_t* error, int64_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  const int flags = deadline.unlimited() ? 0 : MSG_DONTWAIT;
  char* next = static_cast<char*>(buffer);
  while (size > 0) {
    // The same deadline serves every pass, so a peer that trickles single bytes cannot keep the
    // call alive beyond the limit.
    if (!deadline.unlimited() && !wait_ready(fd, POLLIN, deadline, error)) return false;
    ssize_t n = ::recv(fd, next, size, flags);
    if (n < 0 && (errno == EINTR || (!deadline.unlimited() && errno == EAGAIN))) continue;
    if (n <= 0) {
      read_failed(n, error);
      return false;
    }
    // If 3 of 8 bytes arrive, the next pass asks for 5 at next + 3. The loop never asks for more
    // than is missing, so bytes of a later message stay in the socket.
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Room for this many descriptors in one message; more are cut off (the
// host closes them).
constexpr size_t kMaxDescriptorsPerMessage = 16;

void take_descriptors(msghdr& message, std::vector<int>* descriptors) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len covers the header as well as the data. With a 16-byte header, three 4-byte
    // descriptors give 28, and (28 - 16) / 4 = 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* at = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int received;
      // Copied bytewise because the control data is not guaranteed to be aligned for int.
      memcpy(&received, at + i * sizeof(int), sizeof(int));
      descriptors->push_back(received);
    }
  }
  if (message.msg_flags & MSG_CTRUNC) descriptors->push_back(-1);
}

// One recvmsg into the buffer, the descriptors that came with it taken.
ssize_t receive_with_descriptors(int fd, void* buffer, size_t size, int flags,
                                 std::vector<int>* descriptors) {
  // The CMSG macros read this byte array as cmsghdr records, so it needs their alignment.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)];
  iovec chunk{buffer, size};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, flags);
  // On failure the message holds no control data to read, so the list is left alone.
  if (n >= 0) take_descriptors(message, descriptors);
  return n;
}

}  // namespace

bool named_pipe_write_with_descriptor(int fd, const void* data, size_t size, int descriptor,
                                      uint32_t* error, int64_t timeout_ms) {
  // On a stream socket a descriptor needs at least one byte of data to travel with.
  if (size == 0) {
    fail_with(error, kErrorInvalidParameter);
    return false;
  }
  const Deadline deadline(timeout_ms);
  const int flags = MSG_NOSIGNAL | (deadline.unlimited() ? 0 : MSG_DONTWAIT);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec chunk{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // The length leaves out trailing padding, while the buffer and msg_controllen use CMSG_SPACE,
  // which includes it.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
  ssize_t n;
  for (;;) {
    if (!deadline.unlimited() && !wait_ready(fd, POLLOUT, deadline, error)) return false;
    n = ::sendmsg(fd, &message, flags);
    // A sendmsg that fails this way has sent nothing, so repeating the whole message does not pass
    // the descriptor twice.
    if (n < 0 && (errno == EINTR || (!deadline.unlimited() && errno == EAGAIN))) continue;
    break;
  }
  if (n <= 0) {
    if (n < 0 && errno != EPIPE && errno != ECONNRESET) {
      pipe_fail(error, errno);
    } else {
      fail_with(error, kErrorBrokenPipe);
    }
    return false;
  }
  // The descriptor went with the first byte; the rest are plain bytes.
  const size_t sent = static_cast<size_t>(n);
  if (sent == size) return true;
  // With 4 of 10 bytes sent, 6 follow from data + 4 under what is left of the limit. Unlimited
  // must be passed on as -1, because remaining_ms() would give 0 for it.
  return named_pipe_write(fd, static_cast<const char*>(data) + sent, size - sent, error,
                          deadline.unlimited() ? -1 : std::max(deadline.remaining_ms(), 1));
}

bool named_pipe_read_with_descriptors(int fd, void* buffer, size_t size,
                                      std::vector<int>* descriptors, uint32_t* error,
                                      int64_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  // MSG_CMSG_CLOEXEC marks the descriptors as they are created, leaving no gap in which another
  // thread's fork and exec could inherit them.
  const int flags = MSG_CMSG_CLOEXEC | (deadline.unlimited() ? 0 : MSG_DONTWAIT);
  char* next = static_cast<char*>(buffer);
  while (size > 0) {
    if (!deadline.unlimited() && !wait_ready(fd, POLLIN, deadline, error)) return false;
    // Each pass appends to the same list, so descriptors from several messages arrive in order,
    // and those taken before a failure stay there.
    const ssize_t n = receive_with_descriptors(fd, next, size, flags, descriptors);
    if (n < 0 && (errno == EINTR || (!deadline.unlimited() && errno == EAGAIN))) continue;
    if (n <= 0) {
      read_failed(n, error);
      return false;
    }
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool named_pipe_read_available(int fd, void* buffer, size_t size, size_t* got,
                               std::vector<int>* descriptors, uint32_t* error) {
  *got = 0;
  for (;;) {
    const ssize_t n =
        receive_with_descriptors(fd, buffer, size, MSG_CMSG_CLOEXEC | MSG_DONTWAIT, descriptors);
    if (n < 0 && errno == EINTR) continue;
    // Success with *got still 0 tells the caller that the peer is there but silent; the end of
    // data is a failure instead.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      read_failed(n, error);
      return false;
    }
    *got = static_cast<size_t>(n);
    return true;
  }
}

void close_received_descriptors(std::vector<int>* descriptors) {
  for (int received : *descriptors) {
    // The -1 that marks cut-off descriptors is skipped here.
    if (received >= 0) ::close(received);
  }
  descriptors->clear();
}

void named_pipe_shutdown(int fd) {
  // Shutting down instead of closing keeps the descriptor number taken, so a thread still using it
  // cannot land on an unrelated file that reuses the number.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void named_pipe_close(int fd) {
  // Negative values are ignored, so the -1 of a failed connect or accept can be passed in.
  if (fd >= 0) ::close(fd);
}

}  // namespace quarlo_platform
