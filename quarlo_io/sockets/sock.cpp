/*
 * Takes a socket object from empty (sock_virgin) through holding a handle (sock_assigned) to
 * bound, and back to empty on close, for TCP and UDP alike. The assign functions open or adopt a
 * handle; bind() assigns first if need be, then picks an address and port. Local and peer address
 * texts are cached, so a change of handle or local address must be followed by clear_caches().
 * Identity, policy record and keys belong to the current connection, and close_socket() drops them
 * with it.
 */
#include "quarlo_io/sockets/sock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/port_range.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

namespace platform = quarlo_platform;

// Source of serial_id, which log_with_id() puts on its messages. Atomic, so that sockets made on
// different threads at once still get different numbers, the first being 1.
std::atomic<int> sockets_made{0};

const char* const kUnauthenticatedUser = "unauthenticated";
const char* const kUnmappedDomain = "unmapped";
const char* const kUnauthenticatedFullUser = "unauthenticated@unmapped";

// Fatal assertions quoting the condition as the reference texts have it.
[[noreturn]] void assertion_failed(const char* condition) {
  EXCEPT("Assertion ERROR on (%s)", condition);
}

bool always_reuse_address() {
  // Read once per process: a later change of the setting has no effect on sockets bound
  // afterwards.
  static const bool reuse = config_bool("ALWAYS_REUSEADDR", true);
  return reuse;
}

const char* protocol_word(int protocol) {
  return protocol == ADDRESS_PROTOCOL_IPV6 ? "IPv6" : "IPv4";
}

// The wildcard address of a protocol, or this host's address for it; family
// 0 when the host has none of that protocol.
quarlo_sockaddr interface_address(int protocol) {
  if (config_bind_all_interfaces()) {
    quarlo_sockaddr any;
    any.mark_protocol(static_cast<address_protocol>(protocol));
    any.make_unspecified();
    return any;
  }
  quarlo_sockaddr own = local_host_address(static_cast<address_protocol>(protocol));
  if (own.protocol_kind() != protocol) return quarlo_sockaddr();
  return own;
}

}  // namespace

// ---- construction --------------------------------------------------------------

Sock::Sock() : serial_id(++sockets_made) {}

// Duplicates the descriptor and takes over two time-out settings, nothing else: Stream() starts
// the base part afresh, and the body copies neither peer address, identity, policy nor keys. Both
// descriptors then refer to the same open socket, so closing one leaves the other usable. A failed
// duplication ends the program.
Sock::Sock(const Sock& orig) : Stream(), serial_id(++sockets_made) {
  connect_timeout = 0;
  ignore_timeout_multiplier = orig.ignore_timeout_multiplier;
  exact_connect_timeout = orig.exact_connect_timeout;
  dprintf(D_NETWORK, "About to sock duplicate, old sock=%X new sock=%X state=%d\n",
          static_cast<unsigned>(orig.sock_handle), static_cast<unsigned>(sock_handle), _state);
  const int handle = platform::descriptor_duplicate(orig.sock_handle);
  if (handle < 0) EXCEPT("ERROR failed to duplicate socket, err=%d", errno);
  sock_handle = handle;
  dprintf(D_NETWORK, "Socket duplicated, old sock=%X new sock=%X state=%d\n",
          static_cast<unsigned>(orig.sock_handle), static_cast<unsigned>(sock_handle), _state);
}

// Frees memory only; the descriptor itself is not closed here. The texts are released with free(),
// the cipher objects and keys with delete, so whatever fills these fields must allocate to match.
Sock::~Sock() {
  free(connect_addr_text);
  free(connect_host);
  free(connect_failure_reason_);
  clear_identity();
  free(auth_method_used_);
  free(auth_methods_offered_);
  free(authenticated_name_);
  free(crypto_method_used_);
  delete crypto_;
  delete crypto_state_;
  delete spare_crypto_;
  delete spare_crypto_state_;
  delete mac_key;
}

// Needed after each change of handle or local address, or the old texts would go on being
// returned. The -1 marks the blocking mode as unknown, which makes the next set_timeout_raw() that
// wants a mode ask the system for it instead of trusting a remembered value.
void Sock::clear_caches() {
  handle_nonblocking_ = -1;
  my_ip_buf[0] = '\0';
  peer_ip_buf[0] = '\0';
  peer_sinful_buf[0] = '\0';
  local_sinful.clear();
  public_sinful.clear();
}

// Nulling the pointers lets this run again, as it does when a closed socket is destroyed, and
// sends the accessors back to their placeholder names.
void Sock::clear_identity() {
  free(fq_user);
  free(user_part_);
  free(domain_part_);
  fq_user = user_part_ = domain_part_ = nullptr;
}

// Three kinds of answer: -1 when the handle's own address cannot be read, the protocol for IPv4 or
// IPv6, and 0 for another family such as a Unix-domain handle. Callers must tell 0 from failure.
int Sock::handle_protocol(int handle, quarlo_sockaddr& address) {
  if (sockaddr_getsockname(handle, address) != 0) return -1;
  if (address.is_ipv4()) return ADDRESS_PROTOCOL_IPV4;
  if (address.is_ipv6()) return ADDRESS_PROTOCOL_IPV6;
  return 0;
}

// A stored time-out of 0 leaves the handle in whatever mode it came with.
int Sock::set_timeout_on_handle() { return timeout_secs > 0 ? set_timeout_raw(timeout_secs) : 0; }

// ---- assigning a handle ----------------------------------------------------------

int Sock::assign_new_socket(int protocol) { return assign(protocol, INVALID_SOCKET); }

int Sock::assign_for_peer() {
  if (!_who.has_known_family()) assertion_failed("_who.is_valid()");
  return assign(_who.protocol_kind(), INVALID_SOCKET);
}

// Opens a new socket when handle is INVALID_SOCKET, otherwise adopts the one given. Works only on
// an empty object and returns 0 on any other, leaving it as it was. Adopting ends the program if
// the handle's protocol contradicts the argument, while a failure to open one is reported as 0.
int Sock::assign(int protocol, int handle) {
  if (_state != sock_virgin) return 0;

  if (handle != INVALID_SOCKET) {
    quarlo_sockaddr address;
    const int handle_kind = handle_protocol(handle, address);
    if (handle_kind < 0) assertion_failed("quarlo_getsockname( sockd, sockAddr ) == 0");
    // A local (Unix-domain) handle from the shared port carries no protocol.
    if (handle_kind != 0 && handle_kind != protocol) assertion_failed("sockProto == proto");
    sock_handle = handle;
    _state = sock_assigned;
    // The peer is read anew from the adopted handle, so an address set on the object earlier does
    // not survive. The result goes unchecked: a handle with no peer, such as a listener, is
    // accepted too.
    _who.wipe();
    sockaddr_getpeername(sock_handle, _who);
    set_timeout_on_handle();
    clear_caches();
    return 1;
  }

  int family;
  // A known peer address decides the family, ahead of the protocol argument, because a socket of
  // the other family could not connect to it.
  if (_who.has_known_family()) {
    family = _who.address_family();
  } else if (protocol == ADDRESS_PROTOCOL_IPV4) {
    family = AF_INET;
  } else if (protocol == ADDRESS_PROTOCOL_IPV6) {
    family = AF_INET6;
  } else {
    assertion_failed("false");
  }
  int socket_type;
  switch (type()) {
    case Stream::safe_sock: socket_type = platform::socket_type_datagram(); break;
    case Stream::reli_sock: socket_type = platform::socket_type_stream(); break;
    default: assertion_failed("0");
  }
  sock_handle = platform::open_socket(family, socket_type, 0);
  if (sock_handle == INVALID_SOCKET) return 0;
  // The new descriptor must not leak into child processes, where it would hold the port or
  // connection open. On failure it is closed and the state is still sock_virgin, so the object can
  // be assigned again. set_inheritable() may replace sock_handle by a copy, so the member, not a
  // number saved earlier, has to be used afterwards.
  if (!set_inheritable(false)) {
    platform::close_socket(sock_handle);
    sock_handle = INVALID_SOCKET;
    return 0;
  }
  _state = sock_assigned;
  set_timeout_on_handle();
  // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can be bound to the same port beside
  // it.
  if (family == AF_INET6) platform::socket_set_ipv6_only(sock_handle);
  clear_caches();
  return 1;
}

int Sock::assign_handle(int handle) {
  if (handle == INVALID_SOCKET) assertion_failed("sockd != INVALID_SOCKET");
  quarlo_sockaddr address;
  int handle_kind = handle_protocol(handle, address);
  if (handle_kind < 0) assertion_failed("quarlo_getsockname( sockd, sockAddr ) == 0");
  // With a known peer, the handle must be of the peer's protocol. A handle without a protocol
  // (kind 0) is let through only if the connect address names both a broker contact and a shared
  // port ID, and it then counts as the peer's protocol. With no known peer the handle's own kind
  // is passed on, 0 included.
  if (_who.has_known_family()) {
    const int object_kind = _who.protocol_kind();
    if (handle_kind == 0) {
      const Sinful s(connect_addr_text);
      if (s.getRLBContact() == nullptr || s.getSharedPortID() == nullptr) {
        assertion_failed("s.getRLBContact() != NULL && s.getSharedPortID() != NULL");
      }
      handle_kind = object_kind;
    } else if (handle_kind != object_kind) {
      assertion_failed("sockProto == objectProto");
    }
  }
  return assign(handle_kind, handle);
}

// The socket type in info must match the object: 1 for a stream, 2 for a datagram socket; a
// mismatch ends the program. An invalid descriptor gives a plain 0 here, before assign_handle()
// would treat it as fatal.
int Sock::assign_from_protocol_info(const SocketProtocolInfo* info) {
  if (_state != sock_virgin) return 0;
  switch (type()) {
    case Stream::safe_sock:
      if (info->iSocketType != 2) assertion_failed("pProtoInfo->iSocketType == 2");
      break;
    case Stream::reli_sock:
      if (info->iSocketType != 1) assertion_failed("pProtoInfo->iSocketType == 1");
      break;
    default: assertion_failed("0");
  }
  if (info->descriptor == INVALID_SOCKET) return 0;
  platform::descriptor_set_inheritable(info->descriptor, false);
  // Without a peer address assign_handle() skips its comparison of protocols, so the descriptor
  // alone decides.
  _who.wipe();
  return assign_handle(info->descriptor);
}

// A reverse connection may arrive over another protocol than the request named, say IPv4 for an
// IPv6 peer. That is only logged; wiping _who before assign_handle() is what keeps it from failing
// the protocol assertion there.
int Sock::assignRLBSocket(int handle) {
  if (handle == INVALID_SOCKET) assertion_failed("s != INVALID_SOCKET");
  if (dprintf_category_enabled(D_NETWORK) && _who.has_known_family()) {
    quarlo_sockaddr address;
    if (sockaddr_getsockname(handle, address) != 0) {
      assertion_failed("quarlo_getsockname( s, sockAddr ) == 0");
    }
    if (address.protocol_kind() != _who.protocol_kind()) {
      dprintf(D_NETWORK,
              "assignRLBSocket(): reverse connection made on different protocol than the "
              "request.\n");
    }
  }
  _who.wipe();
  return assign_handle(handle);
}

void Sock::assign_accepted(int handle, bool nonblocking) {
  sock_handle = handle;
  _state = sock_assigned;
  clear_caches();
  // Must stand between its neighbours: clear_caches() would reset the mode to unknown, and
  // set_timeout_on_handle() uses it. A TCP handle accepted as non-blocking, on an object with a
  // time-out above 0, then needs no system call to switch it.
  handle_nonblocking_ = nonblocking ? 1 : 0;
  set_timeout_on_handle();
}

// Takes the handle as it is: neither the state nor the protocol is looked at, and the peer is not
// asked for, so _who stays empty.
int Sock::assign_unchecked(int handle) {
  if (handle == INVALID_SOCKET) assertion_failed("sockd != INVALID_SOCKET");
  sock_handle = handle;
  _state = sock_assigned;
  _who.wipe();
  set_timeout_on_handle();
  clear_caches();
  return 1;
}

// ---- binding ---------------------------------------------------------------------

int Sock::bind_one(int protocol, const quarlo_sockaddr& base, int port) {
  (void)protocol;
  // Works on a copy, so base keeps its port. Callers read errno after this returns, hence nothing
  // placed after the bind call may change it.
  quarlo_sockaddr address = base;
  address.assign_port(static_cast<unsigned short>(port));
  const int result = sockaddr_bind(sock_handle, address);
  clear_caches();
  return result;
}

// Needs an empty or assigned object and leaves it sock_bound; on failure it returns 0 and a handle
// opened here stays assigned. Port 0 means any port, taken from the configured range if there is
// one for this direction. interface_addr counts only together with loopback.
int Sock::bind(int protocol, bool outbound, int port, bool loopback,
               const quarlo_sockaddr* interface_addr) {
  if (protocol != ADDRESS_PROTOCOL_IPV4 && protocol != ADDRESS_PROTOCOL_IPV6) {
    EXCEPT("Unknown protocol (%d) in Sock::bind(); aborting.", protocol);
  }
  if (port < 0) {
    dprintf(D_ALWAYS, "Sock::bind - invalid port %d\n", port);
    return 0;
  }
  // The result of assign() is not tested here because a failure leaves the state at sock_virgin,
  // which the next check refuses.
  if (_state == sock_virgin) assign(protocol, INVALID_SOCKET);
  if (_state != sock_assigned) {
    dprintf(D_ALWAYS, "Sock::bind - _state is not correct\n");
    return 0;
  }
  // An exclusive UDP socket is passed over, since set_socket_option() switched reuse off for it
  // and this call would switch it on again.
  if (always_reuse_address() && !(exclusive_address_ && type() == Stream::safe_sock)) {
    platform::socket_set_reuse_address(sock_handle);
  }

  int low = 0;
  int high = 0;
  // The range applies only when the caller left the port open and did not ask for loopback; a
  // fixed port is bound as given, even outside the range.
  if (port == 0 && !loopback && get_port_range(outbound ? 1 : 0, &low, &high)) {
    if (!bindWithin(protocol, low, high)) return 0;
  } else {
    // As in assign(), the peer's family outranks the protocol argument; the address bound must be
    // of the family the handle was opened with.
    const int family_protocol = _who.is_ipv6()   ? ADDRESS_PROTOCOL_IPV6
                                : _who.is_ipv4() ? ADDRESS_PROTOCOL_IPV4
                                                 : protocol;
    quarlo_sockaddr address;
    if (loopback) {
      if (interface_addr) {
        address = *interface_addr;
      } else {
        address.mark_protocol(static_cast<address_protocol>(family_protocol));
        address.make_loopback_address();
      }
    } else {
      address = interface_address(family_protocol);
      if (!address.has_known_family()) {
        dprintf(D_ALWAYS,
                "Asked to bind to a single %s interface, but cannot find a suitable interface\n",
                protocol_word(family_protocol));
        return 0;
      }
    }
    // An outgoing TCP socket gets its port when it connects.
    if (outbound && port == 0 && !loopback && type() == Stream::reli_sock) {
      platform::socket_defer_port_to_connect(sock_handle);
    }
    if (bind_one(family_protocol, address, port) != 0) {
      // The host's words beside the number: "Address already in use" tells
      // a user what 98 does not.
      const int error = errno;
      dprintf(D_ALWAYS, "Sock::bind failed: WSAError = %d (%s)\n", error, strerror(error));
      return 0;
    }
  }

  _state = sock_bound;
  if (type() == Stream::reli_sock) {
    platform::socket_set_linger_off(sock_handle);
    if (outbound) set_keepalive();
    platform::socket_set_no_delay(sock_handle);
  }
  return 1;
}

// Tries each port of the range at most once, from a start taken from the clock, so that sockets
// bound at different moments seldom contend for the same port. Needs low_port <= high_port. For
// 9600 to 9699 and a counter remainder of 123456: 123456 * 73 = 9012288, modulo 100 is 88, so it
// starts at 9688, runs to 9699, wraps to 9600 and gives up after 9687. The product stays below 73
// million and cannot overflow 32 bits.
int Sock::bindWithin(int protocol, int low_port, int high_port) {
  const uint32_t counter = static_cast<uint32_t>(platform::monotonic_nanoseconds());
  const uint32_t span = static_cast<uint32_t>(high_port - low_port + 1);
  const int start = low_port + static_cast<int>(((counter % 1000000u) * 73u) % span);

  int port = start;
  do {
    const quarlo_sockaddr address = interface_address(protocol);
    if (!address.has_known_family()) {
      dprintf(D_ALWAYS,
              "Asked to bind to a single %s interface, but cannot find a suitable interface\n",
              protocol_word(protocol));
      return 0;
    }
    if (bind_one(protocol, address, port) == 0) {
      dprintf(D_NETWORK, "Sock::bindWithin - bound to %d...\n", port);
      return 1;
    }
    // Whatever the error, the search goes on with the next port, not just when the port was in
    // use.
    const int error = errno;
    dprintf(D_NETWORK, "Sock::bindWithin - failed to bind to port %d: WSAError = %d (%s)\n", port,
            error, strerror(error));
    port = port == high_port ? low_port : port + 1;
  } while (port != start);

  dprintf(D_ALWAYS, "Sock::bindWithin - failed to bind any port within (%d ~ %d)\n", low_port,
          high_port);
  return 0;
}

// ---- time-outs ---------------------------------------------------------------------

int Sock::set_timeout_raw(int seconds) {
  // The value is stored before any check: on an empty object it waits there for assign() to apply
  // it, and even a return of -1 leaves it in place.
  const int old = timeout_secs;
  timeout_secs = seconds;
  if (_state == sock_virgin) return old;
  if (_state != sock_assigned && _state != sock_bound && _state != sock_connected) return -1;
  // wanted is 0 for blocking, 1 for non-blocking and -1 for no change. A time-out above 0 makes
  // only TCP handles non-blocking; a UDP handle keeps its mode, and so does any handle given a
  // negative value.
  int wanted = -1;
  if (seconds == 0) {
    wanted = 0;
  } else if (seconds > 0 && type() == Stream::reli_sock) {
    wanted = 1;
  }
  if (wanted < 0 || wanted == handle_nonblocking_) return old;
  const int switched =
      platform::socket_set_nonblocking(sock_handle, wanted == 1, handle_nonblocking_ >= 0);
  // After a failed switch the mode counts as unknown, so the next call tries again rather than
  // believing it is already right.
  handle_nonblocking_ = static_cast<signed char>(switched == 0 ? wanted : -1);
  return switched == 0 ? old : -1;
}

// Scales the time-out by the process-wide factor on the way in and undoes it on the way out, so a
// caller can hand the returned value back later. With a factor of 3, a call with 10 while 60 is
// stored sets 30 and returns 20. A stored 2 would divide to 0, which means no time-out, so 1 is
// returned instead. Old values of 0 and -1 pass through undivided.
int Sock::set_io_timeout(int seconds) {
  const int multiplier = Stream::timeout_factor();
  const bool multiplied = multiplier > 0 && !ignore_timeout_multiplier;
  if (multiplied) seconds *= multiplier;
  const int old = set_timeout_raw(seconds);
  if (multiplied && old > 0) {
    const int scaled = old / multiplier;
    return scaled < 1 ? 1 : scaled;
  }
  return old;
}

// ---- closing ---------------------------------------------------------------------

int Sock::close_socket() {
  // Comes before the virgin test, so that the test sees the state the cancellation leaves.
  if (_state == sock_reverse_connect_pending) cancel_broker_connect();
  if (_state == sock_virgin) return 0;

  const bool logging = dprintf_category_enabled(D_NETWORK) && sock_handle != INVALID_SOCKET;
  MyString local;
  if (logging) {
    // The local address has to be read while the descriptor is still open; both log lines below
    // use this copy.
    local = local_address_raw().sinful_text();
    dprintf(D_NETWORK, "CLOSE %s %s fd=%d\n", type() == Stream::reli_sock ? "TCP" : "UDP",
            local.c_str(), sock_handle);
  }
  // If the system refuses the close, 0 is returned before anything is reset: handle, state,
  // identity and keys all stay.
  if (sock_handle != INVALID_SOCKET && platform::close_socket(sock_handle) != 0) {
    dprintf(D_NETWORK, "CLOSE FAILED %s %s fd=%d\n", type() == Stream::reli_sock ? "TCP" : "UDP",
            local.c_str(), sock_handle);
    return 0;
  }

  sock_handle = INVALID_SOCKET;
  _state = sock_virgin;
  exclusive_address_ = false;
  // A connection made later on this object is no part of the call.
  call_due_ = 0;
  call_seconds_ = 0;
  unbounded_wait_ = -1;
  free(connect_host);
  connect_host = nullptr;
  _who.wipe();
  clear_caches();
  // Null keys make both calls drop what they hold. Of a Blowfish or 3DES cipher the objects remain
  // as a spare with the key forgotten, ready for the next connection.
  configure_mac(false, nullptr, nullptr);
  configure_crypto(false, nullptr, nullptr);
  clear_identity();
  authentication_tried = false;
  // Nothing of this connection's security may answer for the next one.
  policy_ad.reset();
  limit_set.clear();
  session_id.clear();
  trust_domain.clear();
  return 1;
}

// ---- input -------------------------------------------------------------------------

int Sock::bytes_pending() {
  // Counts what the system holds for the descriptor, not bytes already read into the object's own
  // buffers. Returns -1 when there is no usable handle or the query fails.
  if (_state != sock_assigned && _state != sock_bound && _state != sock_connected) return -1;
  const int count = platform::socket_bytes_readable(sock_handle);
  return count < 0 ? -1 : count;
}

bool Sock::input_ready() {
  if (_state != sock_assigned && _state != sock_bound && _state != sock_connected) return false;
  // Asked first, because a message already taken off the socket would not show in a poll of the
  // descriptor. UDP then gets a poll that does not wait. Otherwise only a close seen from the peer
  // counts as ready, so that the reader comes and finds it.
  if (msgReady()) return true;
  if (type() == Stream::safe_sock) {
    Selector selector;
    selector.add_fd(sock_handle, Selector::IO_READ);
    selector.arm_timeout(0, 0);
    selector.run();
    return selector.fds_are_ready() && selector.fd_ready(sock_handle, Selector::IO_READ);
  }
  return peer_closed_seen();
}

// ---- addresses and texts ---------------------------------------------------------------

int Sock::local_port() {
  quarlo_sockaddr address;
  if (sock_handle == INVALID_SOCKET || sockaddr_getsockname(sock_handle, address) != 0) return -1;
  return address.port_number();
}

quarlo_sockaddr Sock::local_address() {
  quarlo_sockaddr address;
  if (sock_handle != INVALID_SOCKET) sockaddr_getsockname_local(sock_handle, address);
  return address;
}

quarlo_sockaddr Sock::local_address_raw() {
  quarlo_sockaddr address;
  if (sock_handle != INVALID_SOCKET) sockaddr_getsockname(sock_handle, address);
  return address;
}

const char* Sock::my_ip_str() {
  // An empty buffer means not yet known, so an address that could not be written is tried again on
  // the next call. The pointer returned is to the object's own buffer, which clear_caches()
  // empties.
  if (my_ip_buf[0] == '\0') {
    const quarlo_sockaddr address = local_address();
    if (!address.write_ip_text(my_ip_buf, sizeof(my_ip_buf), false)) my_ip_buf[0] = '\0';
  }
  return my_ip_buf;
}

const char* Sock::peer_ip_text() {
  if (peer_ip_buf[0] == '\0' && _who.has_known_family()) {
    if (!_who.write_ip_text(peer_ip_buf, sizeof(peer_ip_buf), false)) peer_ip_buf[0] = '\0';
  }
  return peer_ip_buf;
}

const char* Sock::peer_sinful_text() {
  // No known peer gives null here, whereas peer_ip_text() gives an empty text; callers of the two
  // must test differently.
  if (!_who.has_known_family()) return nullptr;
  // An address without text leaves the buffer empty.
  if (peer_sinful_buf[0] == '\0') {
    _who.write_sinful_text_exact(peer_sinful_buf, sizeof(peer_sinful_buf));
  }
  return peer_sinful_buf;
}

const char* Sock::default_peer_text() { return peer_sinful_text(); }

const char* Sock::local_sinful_text() {
  // The alias is looked up only while the cache is empty, so a changed HOST_ALIAS shows after the
  // next clear_caches(). If adding it yields no text, the plain address stays.
  if (local_sinful.empty()) {
    local_sinful = local_address().sinful_text().c_str();
    char* alias = config_string("HOST_ALIAS");
    if (alias) {
      Sinful s(local_sinful.c_str());
      s.putAlias(alias);
      if (s.sinfulText()) local_sinful = s.sinfulText();
      free(alias);
    }
  }
  return local_sinful.c_str();
}

// With a forwarding host configured, peers must be told that host's address together with this
// socket's own port; otherwise the local text serves. The forwarded text is rebuilt on every call,
// so a pointer from an earlier call should not be kept. Null means the host name did not resolve.
const char* Sock::public_sinful_text() {
  char* forwarding = config_string("TCP_FORWARDING_HOST");
  if (!forwarding || !*forwarding) {
    free(forwarding);
    return local_sinful_text();
  }
  quarlo_sockaddr address;
  // An address literal needs no lookup; a name goes to the resolver, and the first address found
  // is used.
  if (!address.from_ip_string(forwarding)) {
    const std::vector<quarlo_sockaddr> found = lookup_host_addresses(forwarding);
    if (found.empty()) {
      dprintf(D_ALWAYS, "failed to resolve address of TCP_FORWARDING_HOST=%s\n", forwarding);
      free(forwarding);
      return nullptr;
    }
    address = found.front();
  }
  free(forwarding);
  address.assign_port(static_cast<unsigned short>(local_port()));
  public_sinful = address.sinful_text().c_str();
  if (char* alias = config_string("HOST_ALIAS")) {
    Sinful s(public_sinful.c_str());
    s.putAlias(alias);
    if (s.sinfulText()) public_sinful = s.sinfulText();
    free(alias);
  }
  return public_sinful.c_str();
}

// Finds out by trying: the system normally lets a socket bind only to an address of its own host,
// so a successful bind of a throw-away datagram socket to the peer's address shows that the peer
// is local. Port 0 is used because the peer's real port is probably taken and would make the bind
// fail.
bool Sock::peer_is_local() {
  if (!_who.has_known_family()) return false;
  const int probe =
      platform::open_socket(_who.address_family(), platform::socket_type_datagram(), 0);
  if (probe < 0) return false;
  quarlo_sockaddr address = _who;
  address.assign_port(0);
  const bool bound = sockaddr_bind(probe, address) == 0;
  platform::close_socket(probe);
  return bound;
}

int Sock::get_port_by_service(const char* service) const {
  if (!service) return -1;
  return platform::socket_service_port(service, type() == Stream::safe_sock ? "udp" : "tcp");
}

// ---- options -----------------------------------------------------------------------------

bool Sock::set_socket_option(int level, int option, const void* value, int length) {
  if (_state == sock_virgin) assertion_failed("_state != sock_virgin");
  // This option is translated to SO_REUSEADDR rather than passed on. The choice is also remembered
  // in exclusive_address_ until the socket is closed, because bind() would otherwise turn reuse on
  // for UDP.
  if (level == SOL_SOCKET && option == SO_EXCLUSIVEADDRUSE) {
    if (!value || length != static_cast<int>(sizeof(int))) return false;
    exclusive_address_ = *static_cast<const int*>(value) != 0;
    // TCP: reuse on, so TIME_WAIT does not block a restart and a live
    // listener still does. UDP: reuse off, the only exclusive setting.
    const int reuse = exclusive_address_ && type() == Stream::reli_sock ? 1 : 0;
    return platform::socket_setsockopt(sock_handle, SOL_SOCKET, SO_REUSEADDR, &reuse,
                                       static_cast<socklen_t>(sizeof(reuse))) == 0;
  }
  return platform::socket_setsockopt(sock_handle, level, option, value,
                                     static_cast<socklen_t>(length)) == 0;
}

int Sock::grow_os_buffer(int wanted, bool send) {
  if (_state == sock_virgin) assertion_failed("_state != sock_virgin");
  int size = 0;
  const int got = platform::socket_get_buffer_size(sock_handle, send, &size);
  dprintf(D_FULLDEBUG, "getsockopt return value is %d, Current Socket bufsize=%dk\n", got,
          size / 1024);
  int request = 0;
  int previous = size;
  bool grew;
  // Asks in steps of 4096 because the system may cap a request, and stops once the size neither
  // grows nor covers the request. For wanted = 10000 the requests are 4096, 8192 and 10000. The
  // size >= request test keeps the loop going while the requests are still below what the buffer
  // already had. The return value is the size last reported, which may differ from wanted.
  do {
    request += 4096;
    if (request > wanted) request = wanted;
    platform::socket_set_buffer_size(sock_handle, send, request);
    platform::socket_get_buffer_size(sock_handle, send, &size);
    grew = size > previous;
    previous = size;
  } while ((grew || size >= request) && request < wanted);
  return size;
}

bool Sock::set_keepalive() {
  if (type() == Stream::safe_sock) return true;
  // A negative interval leaves keepalive alone, 0 turns it on with the system's own times, and a
  // value above 0 sets the times too. Failing to turn it on is remembered in result, but the times
  // are still tried.
  const int interval = config_int("TCP_KEEPALIVE_INTERVAL", 360);
  if (interval < 0) return true;
  bool result = true;
  if (platform::socket_set_keepalive(sock_handle) != 0) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "ReliSock::accept - Failed to enable TCP keepalive (errno=%d, %s)", error,
            strerror(error));
    result = false;
  }
  if (interval == 0) return result;
  if (_state == sock_virgin) assign_for_peer();
  if (platform::socket_set_keepalive_times(sock_handle, interval, 5) != 0) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "Failed to set TCP keepalive idle time to 5 minutes (err=%d, %s)", error,
            strerror(error));
    return false;
  }
  return result;
}

int Sock::set_inheritable(int flag) {
  if (flag != 0 && flag != 1) return 0;
  // The base handle is the handle itself on this host.
  if (platform::descriptor_set_inheritable(sock_handle, flag == 1) == 0) return 1;
  // When the flag cannot be changed on the handle itself, a duplicate is given the flag and takes
  // its place. The descriptor number then changes, so numbers noted earlier become stale. The old
  // handle is closed only after the copy is ready; on failure it stays in use.
  int error = errno;
  dprintf(D_NETWORK, "Failed to set_inheritable on sock %d to %d (err=%d, %s)\n", sock_handle, flag,
          error, strerror(error));
  const int copy = platform::descriptor_duplicate(sock_handle);
  if (copy < 0 || platform::descriptor_set_inheritable(copy, flag == 1) != 0) {
    // errno is saved before the copy is closed, since that call may overwrite it.
    error = errno;
    if (copy >= 0) platform::close_socket(copy);
    dprintf(D_ALWAYS, "ERROR: DuplicateHandle() failed in Sock:set_inheritable(%d), error=%d\n",
            flag, error);
    return 0;
  }
  platform::close_socket(sock_handle);
  sock_handle = copy;
  return 1;
}

// ---- identity ----------------------------------------------------------------------------

const char* Sock::full_user() const { return fq_user ? fq_user : kUnauthenticatedFullUser; }
const char* Sock::user_part() const { return user_part_ ? user_part_ : kUnauthenticatedUser; }
const char* Sock::domain_part() const { return domain_part_ ? domain_part_ : kUnmappedDomain; }

// Holding a name is not enough: the placeholder may have been stored as a real text, and it still
// counts as not authenticated.
bool Sock::is_user_authenticated() const {
  return fq_user && strcmp(fq_user, kUnauthenticatedFullUser) != 0;
}

bool Sock::identity_is_mapped() const {
  return domain_part_ && strcmp(domain_part_, kUnmappedDomain) != 0;
}

void Sock::store_authenticated_name(const char* text) { replace_text(authenticated_name_, text); }
void Sock::store_auth_method_used(const char* text) { replace_text(auth_method_used_, text); }
void Sock::store_auth_method_list(const char* text) { replace_text(auth_methods_offered_, text); }

// ---- policy record -------------------------------------------------------------------------

void Sock::merge_policy_ad(const jovalin::Jovalin& record) {
  // Takes a copy, so the caller may change its own record afterwards. The record held before is
  // replaced as a whole.
  share_policy_ad(std::make_shared<const jovalin::Jovalin>(record));
}

void Sock::share_policy_ad(std::shared_ptr<const jovalin::Jovalin> record) {
  policy_ad = std::move(record);
  // The permissions cached from the previous record no longer hold.
  limit_set.clear();
}

void Sock::copy_policy_into(jovalin::Jovalin& record) const {
  if (policy_ad) record.MergeFrom(*policy_ad);
}

bool Sock::permission_allowed_by_limit(const char* permission) {
  if (strcmp(permission, "ALLOW") == 0) return true;
  // An empty set means not worked out yet, and the set is built on first use. "READ, WRITE" is cut
  // at the comma and the blank; the empty word between them is skipped, leaving READ and WRITE, so
  // a question about another permission gets false.
  if (limit_set.empty()) {
    std::string limits;
    if (policy_ad && policy_ad->ComputeAttrString("LimitAuthorization", limits)) {
      size_t start = 0;
      while (start < limits.size()) {
        const size_t end = limits.find_first_of(" \t,", start);
        const std::string word = limits.substr(start, end == std::string::npos ? end : end - start);
        if (!word.empty()) limit_set.insert(word);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    // No record, no attribute or an attribute without words means no limit. The entry also makes
    // the set non-empty, so the record is not searched again on each question.
    if (limit_set.empty()) limit_set.insert("ALL_PERMISSIONS");
  }
  return limit_set.count(permission) != 0 || limit_set.count("ALL_PERMISSIONS") != 0;
}

// ---- keys ------------------------------------------------------------------------------------

bool Sock::has_crypto_key() const { return crypto_ != nullptr; }

bool Sock::must_encrypt() const {
  return crypto_state_ && crypto_state_->key().protocol() == CRYPT_PROTOCOL_AESGCM;
}

namespace {

// Picks the ciphers whose objects drop_crypto() keeps for reuse.
bool feedback_protocol(int protocol) {
  return protocol == CRYPT_PROTOCOL_BLOWFISH || protocol == CRYPT_PROTOCOL_3DES;
}

}  // namespace

// Leaves the socket without key and with encryption off. Cipher and state move to the spare slot
// as a pair, replacing any older spare, so the spare state's protocol also tells which cipher lies
// beside it.
void Sock::drop_crypto() {
  encrypting = false;
  if (crypto_state_ && feedback_protocol(crypto_state_->protocol())) {
    // Kept for the next key of the protocol, with nothing of this one.
    crypto_state_->forget_key();
    delete spare_crypto_;
    delete spare_crypto_state_;
    spare_crypto_ = crypto_;
    spare_crypto_state_ = crypto_state_;
  } else {
    delete crypto_;
    delete crypto_state_;
  }
  crypto_ = nullptr;
  crypto_state_ = nullptr;
}

// The current key goes first, so a refused protocol (return 0) leaves the socket with no key
// rather than the old one. For the same reason key must not point into the current crypto_state_,
// which is emptied or deleted before key is read. A spare of the same protocol is rekeyed instead
// of building new objects.
int Sock::configure_crypto(bool enable, const CryptKey* key, const char* key_id) {
  drop_crypto();
  if (key) {
    const int protocol = key->protocol();
    if (spare_crypto_state_ && spare_crypto_state_->protocol() == protocol) {
      crypto_ = spare_crypto_;
      crypto_state_ = spare_crypto_state_;
      spare_crypto_ = nullptr;
      spare_crypto_state_ = nullptr;
      crypto_state_->rekey(*key);
    }
    switch (protocol) {
      case CRYPT_PROTOCOL_BLOWFISH:
        if (!crypto_) crypto_ = new Quarlo_Crypt_Blowfish();
        replace_text(crypto_method_used_, "BLOWFISH");
        break;
      case CRYPT_PROTOCOL_3DES:
        if (!crypto_) crypto_ = new Quarlo_Crypt_3des();
        replace_text(crypto_method_used_, "3DES");
        break;
      case CRYPT_PROTOCOL_AESGCM:
        crypto_ = new Quarlo_Crypt_AESGCM();
        replace_text(crypto_method_used_, "AES");
        configure_mac(false, nullptr, nullptr);
        break;
      default: break;
    }
    if (!crypto_) return 0;
    if (!crypto_state_) crypto_state_ = new CryptoState(protocol, *key);
    // An AES-GCM key cannot be set with encryption off: a caller passing enable = false still ends
    // up encrypting, in line with must_encrypt().
    if (protocol == CRYPT_PROTOCOL_AESGCM) enable = true;
    if (enable) apply_crypto_key_id(key_id);
  } else {
    // A null key is a request to drop the key, so an id or an enable flag along with it is a
    // caller's error and ends the program.
    if (key_id != nullptr) assertion_failed("keyId == 0");
    if (enable) assertion_failed("enable == false");
  }
  set_encrypting(enable);
  return 1;
}

bool Sock::configure_mac(bool enable, const CryptKey* key, const char* key_id) {
  if (enable && crypto_ && crypto_state_ &&
      crypto_state_->key().protocol() == CRYPT_PROTOCOL_AESGCM) {
    // AES-GCM carries its own integrity.
    enable = false;
    key = nullptr;
    key_id = nullptr;
  }
  mac_mode = enable ? 1 : 0;
  if (key && mac_key) {
    // The command socket's next datagram: the kept copy takes the new key.
    *mac_key = *key;
  } else {
    // The socket owns its copy and the caller keeps key. With a null key the copy is null as well,
    // so the old key is freed and none remains.
    CryptKey* copy = key ? new CryptKey(*key) : nullptr;
    delete mac_key;
    mac_key = copy;
  }
  return apply_mac_key(mac_mode, mac_key, key_id);
}

CryptoState* Sock::get_crypto_key() {
  // A missing key is fatal, so ask has_crypto_key() first. That one tests crypto_ while this tests
  // crypto_state_; configure_crypto() and drop_crypto() set or clear the two together, and that
  // pairing must be kept.
  if (!crypto_state_) {
    dprintf(D_ALWAYS, "SOCK: get_crypto_key: no crypto_state_\n");
    assertion_failed("0");
  }
  return crypto_state_;
}

CryptKey* Sock::get_mac_key() {
  if (!mac_key) assertion_failed("0");
  return mac_key;
}

// The key stays; only the running state of the stream starts over. AES-GCM has its part of that
// state initialised in addition.
void Sock::reset_stream_crypto() {
  if (!crypto_state_) return;
  crypto_state_->rewind_stream_state();
  if (crypto_state_->key().protocol() == CRYPT_PROTOCOL_AESGCM) {
    Quarlo_Crypt_AESGCM::initState(&crypto_state_->stream_state());
  }
}

bool Sock::encrypt_bytes(const unsigned char* data, int length, unsigned char*& out,
                         int& out_length) {
  // False with out untouched when encryption is off or no key is set, the same answer a failing
  // cipher may give.
  if (!encrypting || !crypto_) return false;
  return crypto_->encrypt(crypto_state_, data, length, out, out_length);
}

bool Sock::decrypt_bytes(const unsigned char* data, int length, unsigned char*& out,
                         int& out_length) {
  if (!encrypting || !crypto_) return false;
  return crypto_->decrypt(crypto_state_, data, length, out, out_length);
}

// ---- authentication slots ------------------------------------------------------------------

int Sock::run_authentication(CryptKey*&, const char*, ErrorStack*, int, bool, char**) { return -1; }
// The answers of a socket that cannot authenticate by itself: -1, with no argument touched.
int Sock::run_authentication(const char*, ErrorStack*, int, bool, char**) { return -1; }
int Sock::finish_authentication(ErrorStack*, bool, char**) { return -1; }

// ---- logging -------------------------------------------------------------------------------

void Sock::log_with_id(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dprintf_va(flags | D_IDENT, static_cast<uint64_t>(serial_id), format, args);
  va_end(args);
}

}  // namespace quarlo
