// The host's socket calls on plain descriptors and socket addresses.
//
// The layers above hand their values to these unchanged; results and errno
// are the host's. Sockets are made close-on-exec, duplicates too, and every
// send carries MSG_NOSIGNAL: a peer that went away gives EPIPE, never a
// SIGPIPE, and the process's signal dispositions are left alone (children
// would inherit an ignored SIGPIPE).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace quarlo_platform {

// socket() with SOCK_CLOEXEC; -1 with errno on failure.
int open_socket(int family, int type, int protocol);
// close(); a close interrupted by a signal counts as done (never retried:
// the descriptor is gone either way on this host).
int close_socket(int socket);

// accept4 with the new socket close-on-exec, and non-blocking when asked.
int socket_accept(int socket, sockaddr* address, socklen_t* length, bool nonblocking = false);
int socket_bind(int socket, const sockaddr* address, socklen_t length);
int socket_listen(int socket, int backlog);
int socket_connect(int socket, const sockaddr* address, socklen_t length);
// shutdown(SHUT_RD): what the peer sends from now on is dropped, and a read
// finds the end of the stream at once.
int socket_shutdown_reads(int socket);
// send() and sendto() with MSG_NOSIGNAL added to flags.
long socket_send(int socket, const void* data, size_t length, int flags);
long socket_sendto(int socket, const void* data, size_t length, int flags, const sockaddr* target,
                   socklen_t target_length);
long socket_recv(int socket, void* buffer, size_t length, int flags);
// Scatter and gather forms: one call for several buffers (sends never raise
// SIGPIPE).
long socket_recv_vector(int socket, iovec* parts, int count, int flags);
long socket_send_vector(int socket, const iovec* parts, int count, int flags);
// Waits up to timeout_ms (-1: no limit) for events on one socket: poll's
// result, with what happened in *happened.
int socket_wait(int socket, short events, int timeout_ms, short* happened);
// The events socket_wait watches and reports.
inline constexpr short kSocketReadable = POLLIN;
inline constexpr short kSocketWritable = POLLOUT;
inline constexpr short kSocketHungUp = POLLHUP;
inline constexpr short kSocketFailed = POLLERR;
// The peer shut down its sending side: nothing more will arrive.
inline constexpr short kSocketPeerClosed = POLLRDHUP;
long socket_recvfrom(int socket, void* buffer, size_t length, int flags, sockaddr* sender,
                     socklen_t* sender_length);
int socket_getsockname(int socket, sockaddr* address, socklen_t* length);
int socket_getpeername(int socket, sockaddr* address, socklen_t* length);

// ---- modes and options (0 on success, -1 with errno) ------------------------

// The non-blocking switch (O_NONBLOCK). A caller that knows the socket's
// status flags (a socket of ours carries no other) says so, and the switch
// is one call instead of a read and a write of the flags.
int socket_set_nonblocking(int socket, bool on, bool flags_known = false);
// The host's option call, for callers that name the level and option.
int socket_setsockopt(int socket, int level, int option, const void* value, socklen_t length);
int socket_getsockopt(int socket, int level, int option, void* value, socklen_t* length);
int socket_set_reuse_address(int socket);
// SO_LINGER with a zeroed struct linger: close returns at once.
int socket_set_linger_off(int socket);
int socket_set_no_delay(int socket);
int socket_set_ipv6_only(int socket);
// SO_KEEPALIVE on (or off).
int socket_set_keepalive(int socket, bool on = true);
// A bind to port 0 that follows leaves the port to connect
// (IP_BIND_ADDRESS_NO_PORT): connect then picks one that is free towards
// its peer, instead of bind searching for one that is free towards every
// peer, a search that slows as the host's ports fill with TIME_WAIT.
int socket_defer_port_to_connect(int socket);
// TCP_KEEPIDLE = idle_seconds, TCP_KEEPINTVL = interval_seconds; SO_KEEPALIVE
// itself is socket_set_keepalive's.
int socket_set_keepalive_times(int socket, int idle_seconds, int interval_seconds);
// SO_SNDBUF (send) or SO_RCVBUF as the host reports it.
int socket_get_buffer_size(int socket, bool send, int* size);
int socket_set_buffer_size(int socket, bool send, int size);
// SO_ERROR: the error of a connect that finished (0 when it succeeded);
// -1 with errno when it cannot be read.
int socket_pending_error(int socket, int* error);
// SO_TYPE: SOCK_STREAM, SOCK_DGRAM, ...; -1 with errno.
int socket_type(int socket);
// The bytes waiting to be read (FIONREAD); -1 with errno.
int socket_bytes_readable(int socket);
// The port of a named service ("tcp" or "udp"), host order; -1 when unknown.
int socket_service_port(const char* service, const char* protocol);
// The host's socket type numbers.
int socket_type_stream();
int socket_type_datagram();

// ---- inheritance -----------------------------------------------------------

// Clears (inheritable) or sets FD_CLOEXEC.
int descriptor_set_inheritable(int descriptor, bool inheritable);
// 1 when exec'ed children receive the descriptor, 0 when not, -1 with errno.
int descriptor_is_inheritable(int descriptor);
// A close-on-exec duplicate (F_DUPFD_CLOEXEC); -1 with errno.
int descriptor_duplicate(int descriptor);

// ---- error classes in host errno ---------------------------------------------

bool error_is_would_block(int error);
// ENETRESET, ECONNABORTED, ECONNRESET, ESHUTDOWN, ETIMEDOUT, ECONNREFUSED,
// EPIPE.
bool error_is_connection_lost(int error);
// A connect under way: EINPROGRESS or EAGAIN.
bool error_is_connect_pending(int error);

// ---- readiness -------------------------------------------------------------

// One descriptor of a readiness wait: what is asked, and what was found.
// As the classic select() reports them, a hang-up or error counts as
// readable and writable when those were asked; urgent data is the
// exceptional condition.
struct ReadinessItem {
  int descriptor = -1;
  bool want_read = false;
  bool want_write = false;
  bool want_except = false;
  bool readable = false;
  bool writable = false;
  bool exceptional = false;
};

// Waits on poll until an item is ready or the time-out passes (a negative
// seconds waits without limit). The number of (item, condition) pairs
// found, 0 on time-out, -1 with errno: EINTR when a signal came, EBADF when
// an item's descriptor is not open.
int wait_for_readiness(ReadinessItem* items, size_t count, int64_t seconds, int64_t microseconds);
// For tests: the next count waits end as a signal would end them (-1,
// EINTR) without polling; a wait with a zero time-out is otherwise never
// interrupted on this host.
void interrupt_next_readiness_waits(int count);

}  // namespace quarlo_platform
