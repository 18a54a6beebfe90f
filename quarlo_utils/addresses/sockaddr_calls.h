// The platform's socket calls over quarlo_sockaddr values.
//
// Results and errno are those of the platform call; nothing here logs. An
// IPv6 link-local target needs a scope id that this platform cannot supply:
// binding, connecting or sending to one fails with -1 and errno EINVAL
// before any platform call, so an address offered by a peer cannot stop the
// process.
#pragma once

#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace quarlo {

// accept(); on success peer holds the new connection's peer address. The
// new socket is non-blocking when asked.
int sockaddr_accept(int socket, quarlo_sockaddr& peer, bool nonblocking = false);
int sockaddr_bind(int socket, const quarlo_sockaddr& address);
int sockaddr_connect(int socket, const quarlo_sockaddr& address);
int sockaddr_sendto(int socket, const char* data, int length, int flags,
                    const quarlo_sockaddr& target);
// recvfrom(); on success sender holds the datagram's source address, or
// "no address" when the socket reports none (a connected stream).
int sockaddr_recvfrom(int socket, char* buffer, int length, int flags, quarlo_sockaddr& sender);
// sockaddr_getsockname, with a wildcard address replaced by the local host's
// address of the same protocol (the port stays).
int sockaddr_getsockname_local(int socket, quarlo_sockaddr& address);
// A text holding ':' is read as IPv6, any other as IPv4: 1 with out a fresh
// value (port 0), or 0 with out untouched.
int sockaddr_inet_pton(const char* text, quarlo_sockaddr& out);

}  // namespace quarlo
