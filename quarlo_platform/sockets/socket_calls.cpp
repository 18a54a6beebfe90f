/*
 * Wraps the host's socket, option and descriptor calls, mostly one host call to one function, with
 * results and errno passed through. The additions are small: close-on-exec and no-signal flags,
 * read-then-write changes of descriptor flags that skip a needless write, and tests that sort
 * errno values into classes. The readiness wait at the end does more: it turns a list of items
 * into a poll set, waits, and writes the findings back into the same items. The one piece of
 * shared state is an atomic counter that lets tests make waits end early.
 */
#include "quarlo_platform/sockets/socket_calls.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

namespace quarlo_platform {

namespace {

int set_int_option(int socket, int level, int option, int value) {
  return setsockopt(socket, level, option, &value, sizeof(value));
}

}  // namespace

int open_socket(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int close_socket(int socket) {
  const int result = close(socket);
  // errno is looked at only after a failure, since a successful close does not reset it.
  return result != 0 && errno == EINTR ? 0 : result;
}

int socket_accept(int socket, sockaddr* address, socklen_t* length, bool nonblocking) {
  // Both modes are set as the socket is created, so no further fcntl call is needed and no other
  // thread can see it without them.
  return accept4(socket, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

int socket_bind(int socket, const sockaddr* address, socklen_t length) {
  return bind(socket, address, length);
}

int socket_listen(int socket, int backlog) { return listen(socket, backlog); }

int socket_shutdown_reads(int socket) { return shutdown(socket, SHUT_RD); }

int socket_connect(int socket, const sockaddr* address, socklen_t length) {
  return connect(socket, address, length);
}

long socket_send(int socket, const void* data, size_t length, int flags) {
  return send(socket, data, length, flags | MSG_NOSIGNAL);
}

long socket_sendto(int socket, const void* data, size_t length, int flags, const sockaddr* target,
                   socklen_t target_length) {
  return sendto(socket, data, length, flags | MSG_NOSIGNAL, target, target_length);
}

long socket_recv(int socket, void* buffer, size_t length, int flags) {
  return recv(socket, buffer, length, flags);
}

long socket_recv_vector(int socket, iovec* parts, int count, int flags) {
  msghdr message = {};
  message.msg_iov = parts;
  // Like a plain receive, the call may fill only some of the buffers; the result is the total
  // number of bytes over all parts.
  message.msg_iovlen = static_cast<size_t>(count);
  return recvmsg(socket, &message, flags);
}

long socket_send_vector(int socket, const iovec* parts, int count, int flags) {
  msghdr message = {};
  // msghdr has no const form of this field; sendmsg only reads the parts, so the cast changes
  // nothing for the caller.
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(socket, &message, flags | MSG_NOSIGNAL);
}

int socket_wait(int socket, short events, int timeout_ms, short* happened) {
  pollfd item = {socket, events, 0};
  const int result = poll(&item, 1, timeout_ms);
  // revents means something only for a positive result, so a time-out or failure reports 0. The
  // caller may pass null when the result alone is enough.
  if (happened) *happened = result > 0 ? item.revents : 0;
  return result;
}

long socket_recvfrom(int socket, void* buffer, size_t length, int flags, sockaddr* sender,
                     socklen_t* sender_length) {
  return recvfrom(socket, buffer, length, flags, sender, sender_length);
}

int socket_getsockname(int socket, sockaddr* address, socklen_t* length) {
  return getsockname(socket, address, length);
}

int socket_getpeername(int socket, sockaddr* address, socklen_t* length) {
  return getpeername(socket, address, length);
}

int socket_set_nonblocking(int socket, bool on, bool flags_known) {
  // Overwrites the whole set of status flags. A flag such as O_APPEND would be lost here, so
  // flags_known is only for sockets that carry none but O_NONBLOCK.
  if (flags_known) return fcntl(socket, F_SETFL, on ? O_NONBLOCK : 0) == -1 ? -1 : 0;
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags ? 0 : fcntl(socket, F_SETFL, wanted);
}

int socket_setsockopt(int socket, int level, int option, const void* value, socklen_t length) {
  return setsockopt(socket, level, option, value, length);
}

int socket_getsockopt(int socket, int level, int option, void* value, socklen_t* length) {
  return getsockopt(socket, level, option, value, length);
}

int socket_set_reuse_address(int socket) {
  return set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

int socket_set_linger_off(int socket) {
  // Zeroed means l_onoff is 0, which turns lingering off; l_linger then has no effect.
  linger off = {};
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

int socket_set_no_delay(int socket) { return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

int socket_set_ipv6_only(int socket) {
  // Linux accepts this option only before the socket is bound.
  return set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
}

int socket_defer_port_to_connect(int socket) {
  return set_int_option(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
}

int socket_set_keepalive(int socket, bool on) {
  return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

int socket_set_keepalive_times(int socket, int idle_seconds, int interval_seconds) {
  // When the second option fails, the idle time set here stays in force; the pair is not undone.
  if (set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds) != 0) return -1;
  return set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, interval_seconds);
}

int socket_get_buffer_size(int socket, bool send, int* size) {
  socklen_t length = sizeof(*size);
  return getsockopt(socket, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, size, &length);
}

int socket_set_buffer_size(int socket, bool send, int size) {
  // Linux doubles the value for its own bookkeeping, so setting 65536 within the host's limit
  // reads back as 131072.
  return set_int_option(socket, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, size);
}

int socket_type(int socket) {
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -1;
  return type;
}

int socket_bytes_readable(int socket) {
  int count = 0;
  if (ioctl(socket, FIONREAD, &count) != 0) return -1;
  return count;
}

int socket_service_port(const char* service, const char* protocol) {
  if (!service) return -1;
  servent entry;
  servent* found = nullptr;
  char scratch[1024];
  // An unknown service can return 0 with found left null, so both are tested. The strings of entry
  // point into scratch, which must outlive its use.
  if (getservbyname_r(service, protocol, &entry, scratch, sizeof(scratch), &found) != 0 || !found) {
    return -1;
  }
  // s_port holds the port in network byte order: on a little-endian host port 80 is stored as
  // 20480, and ntohs turns it back.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

int socket_type_stream() { return SOCK_STREAM; }
int socket_type_datagram() { return SOCK_DGRAM; }

int descriptor_set_inheritable(int descriptor, bool inheritable) {
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags < 0) return -1;
  const int wanted = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return wanted == flags ? 0 : fcntl(descriptor, F_SETFD, wanted);
}

int descriptor_is_inheritable(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags < 0) return -1;
  return (flags & FD_CLOEXEC) ? 0 : 1;
}

// The 0 is the lowest number the duplicate may get, so the host picks the lowest free one.
int descriptor_duplicate(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

bool error_is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool error_is_connection_lost(int error) {
  switch (error) {
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EPIPE: return true;
    default: return false;
  }
}

int socket_pending_error(int socket, int* error) {
  socklen_t length = sizeof(*error);
  // Reading SO_ERROR also clears it, so a second call gives 0. The return value tells whether the
  // read worked; the socket's own error is in *error.
  return getsockopt(socket, SOL_SOCKET, SO_ERROR, error, &length);
}

bool error_is_connect_pending(int error) { return error == EINPROGRESS || error == EAGAIN; }

namespace {
std::atomic<int> interrupted_waits{0};
}

void interrupt_next_readiness_waits(int count) { interrupted_waits = count; }

int wait_for_readiness(ReadinessItem* items, size_t count, int64_t seconds, int64_t microseconds) {
  // The load keeps ordinary waits from counting down. The fetch_sub result decides between
  // threads: if two see 1, the first gets 1 and is interrupted, the second gets 0 and goes on to
  // poll. An interrupted wait leaves the items untouched.
  if (interrupted_waits.load() > 0 && interrupted_waits.fetch_sub(1) > 0) {
    errno = EINTR;
    return -1;
  }
  std::vector<pollfd> polled(count);
  for (size_t i = 0; i < count; ++i) {
    polled[i].fd = items[i].descriptor;
    polled[i].events =
        static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0) |
                           (items[i].want_except ? POLLPRI : 0));
    // Cleared before the wait, so after a time-out or a failed poll no item shows results of an
    // earlier call.
    items[i].readable = items[i].writable = items[i].exceptional = false;
  }
  timespec limit = {};
  timespec* limit_pointer = nullptr;
  if (seconds >= 0) {
    // Whole seconds move out of microseconds because ppoll rejects a tv_nsec of a second or more.
    // For example, 1 s and 2500000 us become 3 s and 500000000 ns. A null limit_pointer, kept for
    // negative seconds, waits without end.
    seconds += microseconds / 1000000;
    microseconds %= 1000000;
    if (microseconds < 0) microseconds = 0;
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_nsec = static_cast<long>(microseconds * 1000);
    limit_pointer = &limit;
  }
  const int result = ppoll(polled.data(), polled.size(), limit_pointer, nullptr);
  if (result <= 0) return result;
  int found = 0;
  for (size_t i = 0; i < count; ++i) {
    const short events = polled[i].revents;
    // Items before this one already hold their findings; with -1 returned, callers should not use
    // them.
    if (events & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // poll reports these two even when they were not asked for.
    const bool broken = (events & (POLLHUP | POLLERR)) != 0;
    items[i].readable = items[i].want_read && ((events & POLLIN) || broken);
    items[i].writable = items[i].want_write && ((events & POLLOUT) || broken);
    items[i].exceptional = items[i].want_except && (events & POLLPRI);
    // Counts conditions, not items: one socket both readable and writable adds 2, so the result
    // can exceed count.
    found += items[i].readable + items[i].writable + items[i].exceptional;
  }
  return found;
}

}  // namespace quarlo_platform
