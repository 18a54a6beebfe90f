// The TCP socket's listening side: listen, accept, and a connected pair of
// sockets inside one process.
#include <cerrno>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/socket_calls.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/addresses/address_settings.h"

namespace quarlo {

namespace platform = quarlo_platform;

int ReliSock::listen() {
  if (_state != sock_bound) {
    dprintf(D_ALWAYS, "Failed to listen on TCP socket, because it is not bound to a port.\n");
    return 0;
  }
  const int backlog = config_int("SOCKET_LISTEN_BACKLOG", 500);
  if (platform::socket_listen(sock_handle, backlog) != 0) {
    const int error = errno;
    const char* own = local_sinful_text();
    dprintf(D_ALWAYS, "Failed to listen on TCP socket %s: WSAError = %d\n",
            own && *own ? own : "<bad address>", error);
    return 0;
  }
  dprintf(D_NETWORK, "LISTEN %s fd=%d\n", local_sinful_text(), sock_handle);
  _state = sock_listening;
  special_state = 1;
  return 1;
}

int ReliSock::listen(int protocol, int port) {
  if (!bind(protocol, false, port, false)) return 0;
  return listen();
}

int ReliSock::accept(ReliSock* target) {
  if (!target) return 0;
  if (_state != sock_listening || special_state != 1 || target->_state != sock_virgin) return 0;

  if (timeout_secs > 0) {
    Selector selector;
    selector.add_fd(sock_handle, Selector::IO_READ);
    selector.arm_timeout(timeout_secs, 0);
    selector.run();
    if (selector.did_time_out()) return 0;
    if (!selector.fds_are_ready()) {
      dprintf(D_ALWAYS, "select returns %d, connect failed\n", selector.ready_count());
      return 0;
    }
  }

  const int handle = sockaddr_accept(sock_handle, target->_who);
  if (handle < 0) return 0;
  target->assign_handle(handle);
  target->mark_connected("ACCEPT");
  target->decode();
  target->set_keepalive();
  platform::socket_set_no_delay(handle);
  return 1;
}

ReliSock* ReliSock::accept() {
  auto* accepted = new ReliSock();
  if (accept(accepted)) return accepted;
  // The caller tells a full descriptor table from the rest by errno.
  const int error = errno;
  delete accepted;
  errno = error;
  return nullptr;
}

bool ReliSock::connect_socketpair(ReliSock& other) {
  const bool ipv6 =
      protocol_setting_is("ENABLE_IPV4", false) && !protocol_setting_is("ENABLE_IPV6", false);
  return connect_socketpair(other, ipv6 ? "::1" : "127.0.0.1");
}

bool ReliSock::connect_socketpair(ReliSock& other, const char* ip_text) {
  quarlo_sockaddr address;
  if (!ip_text || !address.from_ip_string(ip_text)) {
    dprintf(D_ALWAYS, "connect_socketpair(): '%s' not a valid IP string.\n",
            ip_text ? ip_text : "(null)");
    return false;
  }
  const int protocol = address.protocol_kind();
  const bool loopback = address.points_to_loopback();

  ReliSock that;
  if (!that.bind(protocol, false, 0, loopback)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to bind() that.\n");
    return false;
  }
  if (!that.listen()) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to listen() on that.\n");
    return false;
  }
  if (!bind(protocol, false, 0, loopback)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to bind() this.\n");
    return false;
  }
  if (!connect(that.my_ip_str(), that.local_port(), false, nullptr)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to connect() to that.\n");
    return false;
  }
  that.set_timeout_raw(1);
  if (!that.accept(&other)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to accept() that.\n");
    return false;
  }
  return true;
}

}  // namespace quarlo
