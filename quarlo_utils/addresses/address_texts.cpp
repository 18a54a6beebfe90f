#include "quarlo_utils/addresses/address_texts.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// A ':' in the host marks an IPv6 literal, which needs brackets so that its own colons are not
// mistaken for the one before the port: "::1" and 80 give "<[::1]:80>". A null host is formatted
// as empty, giving "<:80>".
MyString make_sinful_text(const char* host, int port) {
  MyString text;
  if (host == nullptr) host = "";
  text.assignFormatted(std::strchr(host, ':') ? "<[%s]:%d>" : "<%s:%d>", host, port);
  return text;
}

int make_sinful_text(char* buffer, int size, const char* host, int port) {
  if (host == nullptr) host = "";
  // A negative size would turn into a huge size_t and lift snprintf's bound, so it is refused
  // before the cast.
  if (size < 0) return -1;
  const int count = std::snprintf(buffer, static_cast<size_t>(size),
                                  std::strchr(host, ':') ? "<[%s]:%d>" : "<%s:%d>", host, port);
  return count < 0 ? -1 : count;
}

bool ip_text_of_sinful(const char* sinful, MyString& out) {
  quarlo_sockaddr address;
  // The early return leaves out as the caller had it.
  if (!address.from_sinful(sinful)) return false;
  out = address.ip_text(false);
  return true;
}

char* host_part_of_address(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  std::string copy(text);
  const size_t open = copy.find('[');
  const size_t close = copy.find(']');
  // A bracket at index 0 ("[::1]:80") or 1 ("<[::1]:80>") means IPv6, so the text is cut at ']'
  // and the colons inside survive. Any other text is cut at its first colon, which drops the port.
  if ((open == 0 || open == 1) && close != std::string::npos) {
    copy.erase(close);
  } else {
    const size_t colon = copy.find(':');
    if (colon != std::string::npos) copy.erase(colon);
  }
  // Needed for a text without a port: "<host>" has no colon to cut at, so its '>' is still there.
  const size_t last_angle = copy.rfind('>');
  if (last_angle != std::string::npos) copy.erase(last_angle);
  const size_t at = copy.find('@');
  if (at != std::string::npos) {
    // Nothing after the '@' counts as no host, so "user@" gives NULL rather than an empty copy.
    if (at + 1 >= copy.size()) return nullptr;
    return strdup(copy.c_str() + at + 1);
  }
  const char* rest = copy.c_str();
  if (*rest == '<') ++rest;
  if (*rest == '[') ++rest;
  return strdup(rest);
}

int port_part_of_address(const char* text) {
  if (text == nullptr) return -1;
  const char* p = text;
  if (*p == '<') ++p;
  // Skipping to the ']' keeps the search below from stopping at a colon inside the IPv6 address.
  if (*p == '[') {
    p = std::strchr(p, ']');
    if (p == nullptr) return -1;
    ++p;
  }
  const char* colon = std::strchr(p, ':');
  if (colon == nullptr || colon[1] == '\0') return -1;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
  // a good port. Where long is 32 bits, overflow shows only as ERANGE; where it is wider, the
  // INT_MAX comparison catches it. Parsing stops at the first non-digit, so the '>' in ":80>" does
  // no harm.
  errno = 0;
  const long value = std::strtol(colon + 1, &end, 10);
  // The port is a 32-bit number: beyond it is a range error.
  if (errno == ERANGE || end == colon + 1 || value > INT_MAX) return -1;
  if (value < 0) return -1;
  return static_cast<int>(value);
}

bool host_within_domain(const char* host, const char* domain) {
  if (host == nullptr || domain == nullptr) return false;
  const long host_length = static_cast<long>(std::strlen(host));
  const long domain_length = static_cast<long>(std::strlen(domain));
  // d is where the domain would start within the host. For "a.b.c" in "b.c" it is 2 and host[1] is
  // '.', so the host matches; for "ab.c" it is 1 and host[0] is 'a', so it does not. A domain with
  // its own leading dot brings the boundary along, and equal names give d == 0.
  const long d = host_length - domain_length;
  if (d < 0) return false;
  if (stricmp_ascii(host + d, domain) != 0) return false;
  return d == 0 || host[d - 1] == '.' || domain[0] == '.';
}

bool is_sinful_text(const char* text) {
  dprintf(D_HOSTNAME, "Checking if %s is a sinful address\n", text ? text : "(null)");
  if (text == nullptr) return false;
  if (text[0] != '<') {
    dprintf(D_HOSTNAME, "%s is not a sinful address: does not begin with \"<\"\n", text);
    return false;
  }
  const char* p = nullptr;
  if (text[1] == '[') {
    dprintf(D_HOSTNAME, "%s is an ipv6 address\n", text);
    const char* close = std::strchr(text + 2, ']');
    if (close == nullptr) {
      dprintf(D_HOSTNAME, "%s is not a sinful address: could not find closing \"]\"\n", text);
      return false;
    }
    // The length leaves out the "<[" before the address and the ']' after it, and is bounded
    // before the text is copied and logged.
    const size_t length = static_cast<size_t>(close - (text + 2));
    if (length > 64) {
      dprintf(D_HOSTNAME, "%s is not a sinful address: addr too long %d\n", text,
              static_cast<int>(length));
      return false;
    }
    const std::string address(text + 2, length);
    dprintf(D_HOSTNAME, "tring to convert %s using inet_pton, %s\n", text, address.c_str());
    in6_addr bytes;
    if (!text_to_address_wsa(AF_INET6, address.c_str(), &bytes)) {
      dprintf(D_HOSTNAME, "%s is not a sinful address: inet_pton(AF_INET6, %s) failed\n", text,
              address.c_str());
      return false;
    }
    p = close + 1;
  } else {
    const char* colon = std::strchr(text + 1, ':');
    if (colon == nullptr) return false;
    const std::string host(text + 1, colon);
    if (!parse_ipv4_with_wildcard(host.c_str(), nullptr, nullptr, false)) return false;
    p = colon;
  }
  // Decides something only for the IPv6 form, where any character may follow the ']'. In the IPv4
  // form p already points at a colon.
  if (*p != ':') {
    dprintf(D_HOSTNAME, "%s is not a sinful address: no colon found\n", text);
    return false;
  }
  // Only a '>' somewhere after the colon is required; what stands between them is accepted as it
  // is.
  if (std::strchr(p + 1, '>') == nullptr) {
    dprintf(D_HOSTNAME, "%s is not a sinful address: no closing \">\" found\n", text);
    return false;
  }
  dprintf(D_HOSTNAME, "%s is a sinful address!\n", text);
  return true;
}

int port_of_sinful_text(const char* text) {
  if (text == nullptr || !is_sinful_text(text)) return 0;
  const char* p = text + 1;
  if (*p == '[') {
    // The search for the port's colon must start after the address, or "<[::1]:80>" would yield a
    // colon of the address itself.
    p = std::strchr(p, ']');
    if (p == nullptr) return 0;
  }
  const char* colon = std::strchr(p, ':');
  if (colon == nullptr) return 0;
  // atoi, without its undefined overflow: the nearest int instead.
  const long value = std::strtol(colon + 1, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int same_host(const char* name1, const char* name2) {
  if (name1 == nullptr || name2 == nullptr) {
    dprintf(D_ALWAYS, "Warning: attempting to compare null hostnames in same_host.\n");
    return 0;
  }
  // Equal texts are settled without a lookup, so a name that does not resolve still equals itself.
  // Since -1 is also nonzero, callers must compare the result with 1 rather than test it as a
  // boolean.
  if (std::strcmp(name1, name2) == 0) return 1;
  quarlo_platform::LegacyHostEntry first, second;
  if (!quarlo_platform::legacy_host_lookup(name1, first)) return -1;
  // The whole official name is kept: two names that agree only in their
  // first 63 characters are different hosts.
  const std::string official = first.official_name;
  if (!quarlo_platform::legacy_host_lookup(name2, second)) return -1;
  return official == second.official_name ? 1 : 0;
}

const char* local_sinful_of_socket(int socket) {
  static char buffer[64];
  // Cleared first because the buffer is static: otherwise a failed call would return the address
  // left by the previous one.
  buffer[0] = '\0';
  quarlo_sockaddr address;
  if (sockaddr_getsockname(socket, address) == 0) {
    if (!address.write_sinful_text(buffer, sizeof buffer)) buffer[0] = '\0';
  }
  return buffer;
}

namespace {

int socket_name(int socket, quarlo_sockaddr& out, int (*call)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage storage;
  static_assert(sizeof storage == 128);
  std::memset(&storage, 0, sizeof storage);
  // length goes in as the room available, and sockaddr_storage is large enough for an address of
  // any family. out is assigned only after the call succeeds.
  socklen_t length = sizeof storage;
  const int result = call(socket, reinterpret_cast<sockaddr*>(&storage), &length);
  if (result == 0) out = quarlo_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  return result;
}

}  // namespace

int sockaddr_getpeername(int socket, quarlo_sockaddr& out) {
  return socket_name(socket, out, quarlo_platform::socket_getpeername);
}

int sockaddr_getsockname(int socket, quarlo_sockaddr& out) {
  return socket_name(socket, out, quarlo_platform::socket_getsockname);
}

unsigned ipv6_get_scope_id() {
  EXCEPT(
      "ipv6_get_scope_id is not implemented on this platform.  In practice this means IPv6 "
      "does not work on Windows.");
}

}  // namespace quarlo
