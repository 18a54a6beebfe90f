/*
 * Turns the text of a network into a base address and a count of leading bits, and tests addresses
 * against it. parse_net_text tells the forms apart by their characters: lone stars first, then a
 * slash, then a colon for IPv6, and what is left is read as IPv4. Masks and wildcards are all
 * reduced to a prefix length, so contains has a single comparison to make.
 */
#include "quarlo_utils/addresses/quarlo_netaddr.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarlo {

// With -1 as the bit count, contains refuses every address until a parse has succeeded.
quarlo_netaddr::quarlo_netaddr() : mask_bits_(-1), matches_all_(false) {}

quarlo_netaddr::quarlo_netaddr(const quarlo_sockaddr& base, int mask_bits)
    : base_(base), mask_bits_(mask_bits), matches_all_(false) {}

int netmask_prefix_length(uint32_t mask) {
  uint32_t m = ntohl(mask);
  // Zero has to leave here, because the loop below shifts until it meets a one bit and would not
  // end.
  if (m == 0) return 0;
  while ((m & 1u) == 0) m >>= 1;
  int count = 0;
  while (m & 1u) {
    ++count;
    m >>= 1;
  }
  return m != 0 ? -1 : count;
}

bool parse_ipv4_with_wildcard(const char* text, unsigned char addr[4], unsigned char mask[4],
                              bool allow_wildcard) {
  if (text == nullptr) return false;
  size_t len = std::strlen(text);
  if (len < 1 || len > 15) return false;
  char work[16];
  std::memcpy(work, text, len + 1);
  // A trailing '*' or '.' goes, with a '.' just before it.
  const char dropped = work[len - 1];
  // "10.*" loses the star and then the dot, and "10." loses its dot, so both are read as "10".
  if (dropped == '*' || dropped == '.') {
    work[--len] = '\0';
    if (len > 0 && work[len - 1] == '.') work[--len] = '\0';
    // Only a lone star stands for every address; "." and ".*" are no network.
    if (len == 0 && std::strcmp(text, "*") != 0) return false;
  }
  unsigned char octets[4];
  int count = 0;
  const char* p = work;
  while (*p != '\0') {
    if (count == 4) return false;  // a '.' after the fourth octet
    if (!(*p >= '0' && *p <= '9')) return false;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Checked after each digit, so a long run of digits is refused before value can overflow.
      if (value > 255) return false;
      ++p;
    }
    octets[count++] = static_cast<unsigned char>(value);
    if (*p == '.') {
      ++p;
      if (*p == '\0') return false;  // empty last octet
    } else if (*p != '\0') {
      return false;
    }
  }
  if (!allow_wildcard && count != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (addr) addr[i] = i < count ? octets[i] : 255;
    if (mask) mask[i] = i < count ? 255 : 0;
  }
  return true;
}

// A failed parse may already have replaced base_, which is why a value is not to be used again
// after false.
bool quarlo_netaddr::parse_net_text(const char* text) {
  if (text == nullptr) return false;
  if (std::strcmp(text, "*") == 0 || std::strcmp(text, "*/*") == 0) {
    matches_all_ = true;
    return true;
  }

  if (const char* slash = std::strchr(text, '/')) {
    const std::string base_text(text, slash);
    if (!base_.from_ip_string(base_text.c_str())) return false;
    const char* rest = slash + 1;
    const int width = base_.is_ipv4() ? 32 : 128;
    // Nothing after '/' would be a zero-bit mask that matches every address
    // of the family; an entry written that way is a mistake, not "all".
    if (*rest == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long bits = std::strtoul(rest, &end, 10);
    if (*end == '\0') {
      // strtoul accepts a minus sign and wraps the value into the unsigned range, so the sign is
      // tested separately from the width.
      if (errno != 0 || rest[0] == '-' || bits > static_cast<unsigned long>(width)) return false;
      mask_bits_ = static_cast<int>(bits);
      return true;
    }
    if (!base_.is_ipv4()) return false;
    quarlo_sockaddr mask;
    if (!mask.from_ip_string(rest) || !mask.is_ipv4()) return false;
    uint32_t mask_word;
    std::memcpy(&mask_word, mask.address_data(), sizeof mask_word);
    const int prefix = netmask_prefix_length(mask_word);
    if (prefix < 0) return false;
    mask_bits_ = prefix;
    return true;
  }

  if (std::strchr(text, ':') != nullptr) {
    const char* star = std::strchr(text, '*');
    if (star == nullptr) {
      if (!base_.from_ip_string(text)) return false;
      mask_bits_ = 128;
      return true;
    }
    // "2001:db8:*" stands for 2001:db8::/32: the star must follow the last ':'.
    const char* last_colon = std::strrchr(text, ':');
    if (star != last_colon + 1) return false;
    std::string copy(text);
    // Turning the star into a colon makes "2001:db8:*" the valid address text "2001:db8::". Each
    // colon of the original closes one 16-bit group, so two colons give 32 bits.
    copy[static_cast<size_t>(star - text)] = ':';
    in6_addr address;
    if (!text_to_address_wsa(AF_INET6, copy.c_str(), &address)) return false;
    int colons = 0;
    for (const char* p = text; *p; ++p) colons += (*p == ':');
    if (colons * 16 > 128) return false;
    base_ = quarlo_sockaddr(address, 0);
    mask_bits_ = colons * 16;
    return true;
  }

  unsigned char addr[4], mask[4];
  if (!parse_ipv4_with_wildcard(text, addr, mask, true)) return false;
  uint32_t addr_word, mask_word;
  std::memcpy(&addr_word, addr, sizeof addr_word);
  std::memcpy(&mask_word, mask, sizeof mask_word);
  base_ = quarlo_sockaddr(addr_word, 0);
  mask_bits_ = netmask_prefix_length(mask_word);
  return true;
}

bool quarlo_netaddr::contains(const quarlo_sockaddr& address) const {
  if (matches_all_) return true;
  if (mask_bits_ == -1) return false;
  if (address.address_family() != base_.address_family()) return false;
  const unsigned char* mine = base_.address_data();
  const unsigned char* theirs = address.address_data();
  if (mine == nullptr || theirs == nullptr) return false;
  // A count of 0 skips the loop, so every address of the same family matches.
  int remaining = mask_bits_;
  for (int word = 0; word < base_.address_word_count() && remaining > 0; ++word) {
    uint32_t a, b;
    std::memcpy(&a, mine + 4 * word, 4);
    std::memcpy(&b, theirs + 4 * word, 4);
    // Whole words compare in full and the last one in part: with 20 bits remaining the mask is
    // 0xFFFFF000. The case of 32 or more stands apart because shifting a 32-bit value by 32 is
    // undefined.
    const uint32_t mask = remaining >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> remaining);
    if ((ntohl(a) & mask) != (ntohl(b) & mask)) return false;
    remaining -= 32;
  }
  return true;
}

}  // namespace quarlo
