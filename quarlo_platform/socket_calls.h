// The host's socket calls on plain descriptors and socket addresses.
//
// The address layer above hands its values to these unchanged; results and
// errno are the host's. Sockets are made close-on-exec and sends never raise
// SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace quarlo_platform {

// socket() with SOCK_CLOEXEC; -1 with errno on failure.
int open_socket(int family, int type, int protocol);
// close(); a close interrupted by a signal counts as done.
int close_socket(int socket);

int socket_accept(int socket, sockaddr* address, socklen_t* length);
int socket_bind(int socket, const sockaddr* address, socklen_t length);
int socket_connect(int socket, const sockaddr* address, socklen_t length);
// sendto() with MSG_NOSIGNAL added to flags.
long socket_sendto(int socket, const void* data, size_t length, int flags, const sockaddr* target,
                   socklen_t target_length);
long socket_recvfrom(int socket, void* buffer, size_t length, int flags, sockaddr* sender,
                     socklen_t* sender_length);
int socket_getsockname(int socket, sockaddr* address, socklen_t* length);
int socket_getpeername(int socket, sockaddr* address, socklen_t* length);

}  // namespace quarlo_platform
