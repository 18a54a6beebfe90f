// The TCP socket's listening side: listen, accept, and a connected pair of
// sockets inside one process.
#include <cerrno>
#include <cstring>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_settings.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace platform = quarlo_platform;

namespace {

// SO_KEEPALIVE and its times on handle as TCP_KEEPALIVE_INTERVAL asks
// (turned off for a negative one when it may have been on).
void apply_keepalive(int handle, int interval, bool was_on) {
  // A negative interval asks for no keep-alive at all.
  if (interval < 0) {
    if (was_on) platform::socket_set_keepalive(handle, false);
    return;
  }
  if (platform::socket_set_keepalive(handle) != 0) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "ReliSock::accept - Failed to enable TCP keepalive (errno=%d, %s)", error,
            strerror(error));
  }
  // An interval of 0 stops before this: keep-alive is on, with the idle and probe times the handle
  // already has.
  if (interval > 0 && platform::socket_set_keepalive_times(handle, interval, 5) != 0) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "Failed to set TCP keepalive idle time to 5 minutes (err=%d, %s)", error,
            strerror(error));
  }
}

}  // namespace

// Moves a bound socket to listening and returns 1, or 0 on failure. _state and special_state
// change only after the listen call succeeds, and accept() checks both, so a failed attempt can't
// be accepted on.
int ReliSock::listen() {
  if (_state != sock_bound) {
    dprintf(D_ALWAYS, "Failed to listen on TCP socket, because it is not bound to a port.\n");
    return 0;
  }
  const int backlog = config_int("SOCKET_LISTEN_BACKLOG", 500);
  // Before the first connection can arrive: every one inherits them.
  give_listener_accepted_options();
  listener_options_inherited = true;
  if (platform::socket_listen(sock_handle, backlog) != 0) {
    const int error = errno;
    const char* own = local_sinful_text();
    dprintf(D_ALWAYS, "Failed to listen on TCP socket %s: WSAError = %d (%s)\n",
            own && *own ? own : "<bad address>", error, strerror(error));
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

// Takes one connection into target, which must still be sock_virgin, and returns 1; a refused
// precondition, a time-out and a failed accept all return 0. With no time-out the selector is
// skipped, so any waiting is up to the accept call itself.
int ReliSock::accept(ReliSock* target, bool nonblocking) {
  if (!target) return 0;
  if (_state != sock_listening || special_state != 1 || target->_state != sock_virgin) return 0;

  // A listener's wait for a connection: its own time-out.
  const int accept_wait = current_timeout();
  if (accept_wait > 0) {
    Selector selector;
    selector.add_fd(sock_handle, Selector::IO_READ);
    selector.arm_timeout(accept_wait, 0);
    selector.run();
    if (selector.did_time_out()) return 0;
    if (!selector.fds_are_ready()) {
      dprintf(D_ALWAYS, "select returns %d, connect failed\n", selector.ready_count());
      return 0;
    }
  }

  // Kept before the next call, which may overwrite listener_keepalive; the comparison further down
  // needs the old value.
  const int was = listener_keepalive;
  give_listener_accepted_options();
  // A target that will keep a time-out is non-blocking from the start.
  nonblocking = nonblocking || target->current_timeout() > 0;
  const int handle = sockaddr_accept(sock_handle, target->_who, nonblocking);
  if (handle < 0) return 0;
  if (target->_who.is_ipv4() || target->_who.is_ipv6()) {
    target->assign_accepted(handle, nonblocking);
  } else {
    target->assign_handle(handle);
  }
  target->mark_connected("ACCEPT");
  target->decode();
  // Without inherited options the connection gets its own here. With them, it may still have been
  // queued under the old setting: if was is 360 and the interval is now -1, its keep-alive is
  // still on, so apply_keepalive is told so and turns it off.
  if (!listener_options_inherited) {
    target->set_keepalive();
    platform::socket_set_no_delay(handle);
  } else if (was != listener_keepalive) {
    // This connection arrived before the listener took the new setting.
    apply_keepalive(handle, listener_keepalive, true);
  }
  return 1;
}

// Brings the listening handle in line with TCP_KEEPALIVE_INTERVAL. Since accept() calls this each
// time, a changed setting takes effect without a new listen(); an unchanged one costs no socket
// call.
void ReliSock::give_listener_accepted_options() {
  static KeptIntSetting keepalive_interval("TCP_KEEPALIVE_INTERVAL", 360);
  const int interval = keepalive_interval.value();
  if (interval == listener_keepalive) return;
  // This test and was_on both need the old listener_keepalive, so they must stay ahead of its
  // assignment. Zero counts as on, because apply_keepalive enables keep-alive for 0 too.
  if (listener_keepalive == kListenerOptionsUnset) platform::socket_set_no_delay(sock_handle);
  const bool was_on = listener_keepalive >= 0;
  listener_keepalive = interval;
  apply_keepalive(sock_handle, interval, was_on);
}

ReliSock* ReliSock::accept(bool nonblocking) {
  auto* accepted = new ReliSock();
  if (accept(accepted, nonblocking)) return accepted;
  // The caller tells a full descriptor table from the rest by errno.
  const int error = errno;
  delete accepted;
  errno = error;
  return nullptr;
}

// Switches the listener to non-blocking once and remembers it, so that with no time-out set an
// empty queue gives nullptr instead of holding the caller.
ReliSock* ReliSock::accept_waiting() {
  if (!listener_nonblocking) {
    if (platform::socket_set_nonblocking(sock_handle, true) != 0) return nullptr;
    listener_nonblocking = true;
  }
  return accept(true);
}

bool ReliSock::connect_socketpair(ReliSock& other) {
  // IPv6 is chosen only when ENABLE_IPV4 is false and ENABLE_IPV6 is not; with both false the pair
  // still uses IPv4.
  const bool ipv6 =
      protocol_setting_is("ENABLE_IPV4", false) && !protocol_setting_is("ENABLE_IPV6", false);
  return connect_socketpair(other, ipv6 ? "::1" : "127.0.0.1");
}

// Joins the two sockets through a listener that lives only for this call: this socket becomes the
// connecting side and other the accepted one. other must be sock_virgin, or accept() refuses it.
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
  // Connecting before accepting works in one thread because the system completes the TCP handshake
  // for a listening socket by itself. The port was bound as 0, so the one the system picked is
  // read back here.
  if (!connect(that.my_ip_str(), that.local_port(), false, nullptr)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to connect() to that.\n");
    return false;
  }
  // Makes accept() wait through the selector for a limited time rather than block in the accept
  // call.
  that.set_timeout_raw(1);
  if (!that.accept(&other)) {
    dprintf(D_ALWAYS, "connect_socketpair(): failed to accept() that.\n");
    return false;
  }
  return true;
}

}  // namespace quarlo
