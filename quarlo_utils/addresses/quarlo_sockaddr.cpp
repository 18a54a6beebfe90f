#include "quarlo_utils/addresses/quarlo_sockaddr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>

#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

quarlo_sockaddr::quarlo_sockaddr() { wipe(); }

quarlo_sockaddr::quarlo_sockaddr(const sockaddr* address) {
  wipe();
  switch (address->sa_family) {
    case AF_INET:
      std::memcpy(&storage_.v4, address, sizeof storage_.v4);
      break;
    case AF_INET6:
      std::memcpy(&storage_.v6, address, sizeof storage_.v6);
      break;
    case AF_UNIX:
      std::memcpy(&storage_.whole, address, sizeof(sockaddr_un));
      break;
    default:
      EXCEPT("Attempted to construct quarlo_sockaddr with unrecognized address family (%d), "
             "aborting.",
             static_cast<int>(address->sa_family));
  }
}

quarlo_sockaddr::quarlo_sockaddr(const sockaddr_in* address) {
  wipe();
  storage_.v4.sin_family = AF_INET;
  storage_.v4.sin_addr = address->sin_addr;
  storage_.v4.sin_port = address->sin_port;
}

quarlo_sockaddr::quarlo_sockaddr(uint32_t ipv4_address, unsigned short port) {
  wipe();
  storage_.v4.sin_family = AF_INET;
  storage_.v4.sin_addr.s_addr = ipv4_address;
  storage_.v4.sin_port = htons(port);
}

quarlo_sockaddr::quarlo_sockaddr(const in6_addr& ipv6_address, unsigned short port) {
  wipe();
  storage_.v6.sin6_family = AF_INET6;
  storage_.v6.sin6_addr = ipv6_address;
  storage_.v6.sin6_port = htons(port);
}

void quarlo_sockaddr::wipe() { std::memset(&storage_, 0, sizeof storage_); }

bool quarlo_sockaddr::from_ip_string(const char* ip_string) {
  ASSERT(ip_string);
  // "[v6 address]" loses its brackets when they hold at most 39 characters.
  char inner[40];
  const char* text = ip_string;
  if (ip_string[0] == '[') {
    const char* close = std::strchr(ip_string, ']');
    if (close != nullptr && close - (ip_string + 1) <= 39) {
      const size_t n = static_cast<size_t>(close - (ip_string + 1));
      std::memcpy(inner, ip_string + 1, n);
      inner[n] = '\0';
      text = inner;
    }
  }
  in_addr v4;
  if (text_to_address_wsa(AF_INET, text, &v4)) {
    storage_.v4.sin_family = AF_INET;
    storage_.v4.sin_port = 0;
    storage_.v4.sin_addr = v4;
    return true;
  }
  in6_addr v6;
  if (text_to_address_wsa(AF_INET6, text, &v6)) {
    storage_.v6.sin6_family = AF_INET6;
    storage_.v6.sin6_port = 0;
    storage_.v6.sin6_addr = v6;
    return true;
  }
  return false;
}

bool quarlo_sockaddr::from_ip_string(const MyString& ip_string) {
  return from_ip_string(ip_string.c_str());
}

int quarlo_sockaddr::address_family() const {
  if (is_ipv4()) return AF_INET;
  if (is_ipv6()) return AF_INET6;
  return 0;
}

// The port lies at the same offset in both views, so this works for any family.
unsigned short quarlo_sockaddr::port_number() const { return ntohs(storage_.v4.sin_port); }

void quarlo_sockaddr::assign_port(unsigned short port) { storage_.v4.sin_port = htons(port); }

socklen_t quarlo_sockaddr::native_length() const {
  if (is_ipv4()) return sizeof(sockaddr_in);
  if (is_ipv6()) return sizeof(sockaddr_in6);
  return sizeof(sockaddr_storage);
}

const unsigned char* quarlo_sockaddr::address_data() const {
  if (is_ipv4()) return reinterpret_cast<const unsigned char*>(&storage_.v4.sin_addr);
  if (is_ipv6()) return reinterpret_cast<const unsigned char*>(&storage_.v6.sin6_addr);
  return nullptr;
}

int quarlo_sockaddr::address_word_count() const {
  if (is_ipv4()) return 1;
  if (is_ipv6()) return 4;
  return 0;
}

bool quarlo_sockaddr::operator==(const quarlo_sockaddr& other) const {
  return std::memcmp(&storage_, &other.storage_, sizeof storage_) == 0;
}

bool quarlo_sockaddr::operator<(const quarlo_sockaddr& other) const {
  return std::memcmp(&storage_, &other.storage_, sizeof storage_) < 0;
}

int text_to_address_wsa(int family, const char* text, void* out) {
  if (text == nullptr || (family != AF_INET && family != AF_INET6)) return 0;
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(family, text, bytes) != 1) return 0;
  std::memcpy(out, bytes, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  return 1;
}

const char* address_to_text_wsa(int family, const void* address, char* buffer, int length) {
  if (length <= 0 || (family != AF_INET && family != AF_INET6)) return nullptr;
  return inet_ntop(family, address, buffer, static_cast<socklen_t>(length));
}

}  // namespace quarlo
