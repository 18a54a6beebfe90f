/*
 * Wraps the platform's socket calls so that callers pass quarlo_sockaddr values instead of raw
 * address storage. Outgoing calls first pass unusable_target and then hand over the native form
 * with its length. Incoming calls let the platform fill a local sockaddr_storage and convert it
 * after the call has succeeded, so a failed accept or receive leaves the caller's address as it
 * was.
 */
#include "quarlo_utils/addresses/sockaddr_calls.h"

#include <cerrno>
#include <cstring>

#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/my_hostname.h"

namespace quarlo {

namespace {

// A link-local IPv6 target would need an interface scope id, which this
// platform cannot determine; the call fails instead of reaching the host.
bool unusable_target(const quarlo_sockaddr& address) {
  if (address.is_ipv6() && address.in_link_local_range()) {
    // The callers return -1 without reaching the platform, so errno has to be set here.
    errno = EINVAL;
    return true;
  }
  return false;
}

}  // namespace

int sockaddr_accept(int socket, quarlo_sockaddr& peer, bool nonblocking) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  // Goes in as the room available and comes back as the size of the address stored.
  socklen_t length = sizeof storage;
  const int accepted = quarlo_platform::socket_accept(socket, reinterpret_cast<sockaddr*>(&storage),
                                                      &length, nonblocking);
  if (accepted < 0) return accepted;
  peer = quarlo_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  return accepted;
}

int sockaddr_bind(int socket, const quarlo_sockaddr& address) {
  if (unusable_target(address)) return -1;
  return quarlo_platform::socket_bind(socket, address.as_sockaddr(), address.native_length());
}

int sockaddr_connect(int socket, const quarlo_sockaddr& address) {
  if (unusable_target(address)) return -1;
  return quarlo_platform::socket_connect(socket, address.as_sockaddr(), address.native_length());
}

int sockaddr_sendto(int socket, const char* data, int length, int flags,
                    const quarlo_sockaddr& target) {
  if (unusable_target(target)) return -1;
  // The cast to size_t below would turn a length of -1 into the largest possible size.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(quarlo_platform::socket_sendto(socket, data, static_cast<size_t>(length),
                                                         flags, target.as_sockaddr(),
                                                         target.native_length()));
}

int sockaddr_recvfrom(int socket, char* buffer, int length, int flags, quarlo_sockaddr& sender) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage storage;
  // Zeroed so that a call which fills in no address leaves the family at AF_UNSPEC, which is
  // tested below.
  std::memset(&storage, 0, sizeof storage);
  socklen_t storage_length = sizeof storage;
  const long received =
      quarlo_platform::socket_recvfrom(socket, buffer, static_cast<size_t>(length), flags,
                                       reinterpret_cast<sockaddr*>(&storage), &storage_length);
  if (received < 0) return static_cast<int>(received);
  // A connected stream socket reports no source; the sender is then "no
  // address" rather than an unknown family that would end the process.
  if (storage_length == 0 || storage.ss_family == AF_UNSPEC) {
    sender.wipe();
  } else {
    sender = quarlo_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  }
  return static_cast<int>(received);
}

int sockaddr_getsockname_local(int socket, quarlo_sockaddr& address) {
  const int result = sockaddr_getsockname(socket, address);
  if (result == 0 && address.is_unspecified()) {
    // Saved first, because the assignment below replaces the whole value, port included. A socket
    // on the wildcard address with port 9618 is thus reported as the local host's address with
    // port 9618.
    const unsigned short port = address.port_number();
    address = local_host_address(address.protocol_kind());
    address.assign_port(port);
  }
  return result;
}

int sockaddr_inet_pton(const char* text, quarlo_sockaddr& out) {
  if (text == nullptr) return 0;
  // An IPv4 text has no ':', so this one character settles the family and no second attempt is
  // made.
  if (std::strchr(text, ':') != nullptr) {
    in6_addr v6;
    // Parsed into a local value first, so that out changes only on success.
    if (!text_to_address_wsa(AF_INET6, text, &v6)) return 0;
    out = quarlo_sockaddr(v6, 0);
    return 1;
  }
  in_addr v4;
  if (!text_to_address_wsa(AF_INET, text, &v4)) return 0;
  out = quarlo_sockaddr(v4.s_addr, 0);
  return 1;
}

}  // namespace quarlo
