/*
 * Passes each call straight to the host and adds only the flags that keep descriptors out of
 * exec'ed programs and turn a SIGPIPE into an EPIPE result.
 */
#include "quarlo_platform/socket_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quarlo_platform {

int open_socket(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int close_socket(int socket) {
  const int result = close(socket);
  // Linux releases the descriptor even when close reports EINTR. A second close could hit a number
  // another thread has just been given, so the call reports success instead.
  return result != 0 && errno == EINTR ? 0 : result;
}

int socket_accept(int socket, sockaddr* address, socklen_t* length) {
  // An accepted socket does not inherit close-on-exec from the listener. Setting it in accept4
  // leaves no gap in which another thread's fork and exec could leak it.
  return accept4(socket, address, length, SOCK_CLOEXEC);
}

int socket_bind(int socket, const sockaddr* address, socklen_t length) {
  return bind(socket, address, length);
}

int socket_connect(int socket, const sockaddr* address, socklen_t length) {
  return connect(socket, address, length);
}

long socket_sendto(int socket, const void* data, size_t length, int flags, const sockaddr* target,
                   socklen_t target_length) {
  return sendto(socket, data, length, flags | MSG_NOSIGNAL, target, target_length);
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

}  // namespace quarlo_platform
