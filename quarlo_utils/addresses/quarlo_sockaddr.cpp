/*
 * Converts between socket address storage and its text forms, and answers questions about the
 * address held. Parsers reduce their input to a bare literal for text_to_address_wsa, or a host
 * name for lookup_host_addresses, then store family, address and port. Writers go the other way
 * through write_ip_text, whose result the longer forms wrap with a port. Everything works on one
 * union whose family field selects the IPv4 or IPv6 view, so the family must be set before queries
 * or writers mean anything. Range queries share a table built on first use.
 */
#include "quarlo_utils/addresses/quarlo_sockaddr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this translation unit.
const quarlo_sockaddr null_sockaddr;

namespace {

// Every text form fits the longest bracketed IPv6 text.
constexpr int kTextBufferSize = 48;

// The fixed ranges of the classification, built on first use.
struct AddressRanges {
  quarlo_netaddr ipv4_link_local, ipv4_private_10, ipv4_private_172, ipv4_private_192, ipv6_private;
};
AddressRanges* ranges = nullptr;

// The networks are parsed inside the ASSERT arguments, so the table is filled only as long as
// ASSERT evaluates its argument in every build. Later calls return the same object until
// reset_address_ranges.
const AddressRanges& address_ranges() {
  if (ranges == nullptr) {
    ranges = new AddressRanges;
    ASSERT(ranges->ipv4_link_local.parse_net_text("169.254.0.0/16"));
    ASSERT(ranges->ipv4_private_10.parse_net_text("10.0.0.0/8"));
    ASSERT(ranges->ipv4_private_172.parse_net_text("172.16.0.0/12"));
    ASSERT(ranges->ipv4_private_192.parse_net_text("192.168.0.0/16"));
    ASSERT(ranges->ipv6_private.parse_net_text("fc00::/7"));
  }
  return *ranges;
}

// Indexed by the enum's numeric value, so the order must follow address_protocol. Both converters
// below stop at 5; a new enum value needs a text here and a higher bound in each.
constexpr const char* kProtocolTexts[] = {"primary", "invalid-min", "IPv4",
                                          "IPv6",    "invalid-max", "parse-invalid"};

}  // namespace

// References obtained earlier from address_ranges() dangle after this. Deleting a null pointer
// does nothing, so calling it before the first build, or twice, is harmless.
void reset_address_ranges() {
  delete ranges;
  ranges = nullptr;
}

MyString address_protocol_to_text(address_protocol protocol) {
  const int value = static_cast<int>(protocol);
  if (value >= 0 && value <= 5) return MyString(kProtocolTexts[value]);
  MyString text;
  text.assignFormatted("Unknown protocol %d\n", value);
  return text;
}

address_protocol address_protocol_from_text(const std::string& text) {
  for (int value = 0; value <= 5; ++value) {
    if (text == kProtocolTexts[value]) return static_cast<address_protocol>(value);
  }
  return ADDRESS_PROTOCOL_PARSE_INVALID;
}

quarlo_sockaddr::quarlo_sockaddr() { wipe(); }

// The amount copied depends on the family alone, as no length is passed: the pointer must lead to
// a complete structure of that family, not just a generic sockaddr.
quarlo_sockaddr::quarlo_sockaddr(const sockaddr* address) {
  wipe();
  switch (address->sa_family) {
    case AF_INET: std::memcpy(&storage_.v4, address, sizeof storage_.v4); break;
    case AF_INET6: std::memcpy(&storage_.v6, address, sizeof storage_.v6); break;
    case AF_UNIX: std::memcpy(&storage_.whole, address, sizeof(sockaddr_un)); break;
    default:
      EXCEPT(
          "Attempted to construct quarlo_sockaddr with unrecognized address family (%d), "
          "aborting.",
          static_cast<int>(address->sa_family));
  }
}

// Copying just the address and port leaves the padding zero, so stray bytes in the caller's
// structure cannot upset the bytewise comparison.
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

// Covers the whole union, not just the active view, because operator== and operator< compare all
// of it, unused bytes included.
void quarlo_sockaddr::wipe() { std::memset(&storage_, 0, sizeof storage_); }

bool quarlo_sockaddr::from_ip_string(const char* ip_string) {
  ASSERT(ip_string);
  // "[v6 address]" loses its brackets when they hold at most 39 characters.
  char inner[40];
  const char* text = ip_string;
  if (ip_string[0] == '[') {
    const char* close = std::strchr(ip_string, ']');
    // 39 is the length of eight groups of four hex digits with seven colons. With a longer content
    // the text keeps its bracket, and both parsers below then refuse it.
    if (close != nullptr && close - (ip_string + 1) <= 39) {
      const size_t n = static_cast<size_t>(close - (ip_string + 1));
      std::memcpy(inner, ip_string + 1, n);
      inner[n] = '\0';
      text = inner;
    }
  }
  // Parsing goes into a local, so a failed attempt leaves the stored value untouched.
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

bool quarlo_sockaddr::from_sinful(const MyString& sinful) { return from_sinful(sinful.c_str()); }

bool quarlo_sockaddr::from_sinful(const char* sinful) {
  if (sinful == nullptr || sinful[0] != '<') return false;
  const char* p = sinful + 1;
  const char* host_begin = p;
  const char* host_end = nullptr;
  const bool bracketed = *p == '[';
  // A bracketed host contains colons itself, so its end is the ']' and not the first ':'.
  if (bracketed) {
    host_begin = p + 1;
    host_end = std::strchr(host_begin, ']');
    if (host_end == nullptr) return false;
    p = host_end + 1;
  } else {
    host_end = std::strpbrk(p, ":>");
    if (host_end == nullptr) return false;
    p = host_end;
  }
  // The port keeps its low 16 bits, however many digits it has.
  unsigned int port = 0;
  if (*p == ':') {
    ++p;
    while (*p >= '0' && *p <= '9') {
      // Masking at each digit gives the number modulo 65536 and keeps the sum from overflowing:
      // 70000 ends as 4464.
      port = (port * 10 + static_cast<unsigned int>(*p - '0')) & 0xFFFFu;
      ++p;
    }
  }
  // Parameters are not interpreted. Without a closing '>' the pointer moves to the terminator, so
  // the check below refuses the text; a '>' inside the parameters fails there too, since more text
  // follows it.
  if (*p == '?') {
    const char* close = std::strchr(p, '>');
    p = close ? close : p + std::strlen(p);
  }
  if (*p != '>' || p[1] != '\0') return false;

  // Malformed text has been refused by now with the old value intact. Past this point the old
  // value is gone, even when the host turns out to be unusable and the result is false.
  wipe();
  const std::string host(host_begin, host_end);
  if (bracketed) {
    if (host.size() > 64) return false;
    storage_.v6.sin6_family = AF_INET6;
    if (!text_to_address_wsa(AF_INET6, host.c_str(), &storage_.v6.sin6_addr)) {
      // The exact text of an IPv4-mapped IPv6 address puts the dotted IPv4
      // form between brackets: it reads back as that mapped address.
      in_addr v4;
      if (!text_to_address_wsa(AF_INET, host.c_str(), &v4)) return false;
      unsigned char* bytes = storage_.v6.sin6_addr.s6_addr;
      std::memset(bytes, 0, 10);
      bytes[10] = bytes[11] = 0xFF;
      std::memcpy(bytes + 12, &v4, 4);
    }
    assign_port(static_cast<unsigned short>(port));
    return true;
  }
  if (host.size() > 1024) return false;
  // A dotted address is recognised before the resolver is asked, so numeric contacts cost no
  // lookup.
  if (text_to_address_wsa(AF_INET, host.c_str(), &storage_.v4.sin_addr)) {
    storage_.v4.sin_family = AF_INET;
    assign_port(static_cast<unsigned short>(port));
    return true;
  }
  const std::vector<quarlo_sockaddr> found = lookup_host_addresses(host.c_str());
  if (found.empty()) return false;
  *this = found.front();
  // Replaces whatever port came with the looked-up address by the one from the text.
  assign_port(static_cast<unsigned short>(port));
  return true;
}

bool quarlo_sockaddr::from_ip_port_text(const char* ip_and_port_string) {
  ASSERT(ip_and_port_string);
  return from_split_text(ip_and_port_string, ':');
}

bool quarlo_sockaddr::from_dash_text(const char* ip_and_port_string) {
  ASSERT(ip_and_port_string);
  return from_split_text(ip_and_port_string, '-');
}

// For "[fe80--1]-9618" with '-', the last dash separates "9618", the remaining dashes become
// colons, and "[fe80::1]" goes to from_ip_string.
bool quarlo_sockaddr::from_split_text(const char* text, char separator) {
  // A longer text is refused rather than cut: a cut could leave a shorter,
  // different port that parses.
  char work[48];
  const size_t length = std::strlen(text);
  if (length > sizeof work - 1) return false;
  std::memcpy(work, text, length + 1);
  // The last separator is the one before the port; earlier ones can belong to an IPv6 address.
  char* split = std::strrchr(work, separator);
  if (split == nullptr) return false;
  *split = '\0';
  if (separator == '-') {
    for (char* c = work; *c; ++c) {
      if (*c == '-') *c = ':';
    }
  }
  // This stores the address with port 0 at once, so when a bad port character makes the function
  // return false below, the value has already changed.
  if (!from_ip_string(work)) return false;
  // Digits only: a sign or blank would let "-1" pass as port 65535. The
  // port keeps the low 16 bits of the number, as contact texts do.
  unsigned int port = 0;
  for (const char* p = split + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = (port * 10 + static_cast<unsigned int>(*p - '0')) & 0xFFFFu;
  }
  assign_port(static_cast<unsigned short>(port));
  return true;
}

// Common base of the text forms. Unlike the contact text writers it does not cut the address to
// fit: when the conversion lacks room the result is NULL.
const char* quarlo_sockaddr::write_ip_text(char* buffer, int length, bool brackets) const {
  if (is_ipv4()) return address_to_text_wsa(AF_INET, &storage_.v4.sin_addr, buffer, length);
  if (!is_ipv6()) {
    if (length > 0) {
      std::snprintf(buffer, static_cast<size_t>(length), "%x INVALID ADDRESS FAMILY",
                    static_cast<unsigned int>(storage_.v4.sin_family));
    }
    return nullptr;
  }
  char* out = buffer;
  int room = length;
  if (brackets && room > 0) {
    *out++ = '[';
    --room;
  }
  const unsigned char* bytes = storage_.v6.sin6_addr.s6_addr;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const char* written = std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0
                            ? address_to_text_wsa(AF_INET, bytes + 12, out, room)
                            : address_to_text_wsa(AF_INET6, bytes, out, room);
  if (written == nullptr) return nullptr;
  if (brackets) {
    const size_t used = std::strlen(out);
    // The comparison is signed because room - 2 can be negative for a tiny buffer. With the
    // 48-byte buffers used in this code room is 47, so texts of up to 44 characters get their
    // bracket, more than the 39 of a full IPv6 address.
    if (static_cast<long>(used) < static_cast<long>(room) - 2) {
      out[used] = ']';
      out[used + 1] = '\0';
    }
  }
  return buffer;
}

MyString quarlo_sockaddr::ip_text(bool brackets) const {
  char buffer[kTextBufferSize];
  return MyString(write_ip_text(buffer, sizeof buffer, brackets) ? buffer : "");
}

// A wildcard address is good for binding but names no host a peer could contact, hence the
// substitution.
const char* quarlo_sockaddr::ip_text_or_local(char* buffer, int length, bool brackets) const {
  if (is_unspecified()) {
    return local_host_address(protocol_kind()).write_ip_text(buffer, length, brackets);
  }
  return write_ip_text(buffer, length, brackets);
}

MyString quarlo_sockaddr::ip_text_or_local(bool brackets) const {
  char buffer[kTextBufferSize];
  return MyString(ip_text_or_local(buffer, sizeof buffer, brackets) ? buffer : "");
}

MyString quarlo_sockaddr::ip_port_text() const {
  MyString text = ip_text(true);
  text.appendFormatted(":%d", port_number());
  return text;
}

// Counterpart of from_dash_text: ::1 with port 9618 becomes "[--1]-9618". The port is appended
// last, so the final dash is the one the reader splits at.
MyString quarlo_sockaddr::dash_text() const {
  char buffer[kTextBufferSize];
  if (!write_ip_text(buffer, sizeof buffer, true)) return MyString();
  for (char* c = buffer; *c; ++c) {
    if (*c == ':') *c = '-';
  }
  MyString text(buffer);
  text.appendFormatted("-%d", port_number());
  return text;
}

namespace {

// "<ip:port>" into buffer, cut as snprintf cuts; composed by hand, since
// every accepted connection puts its peer in words.
const char* write_contact_text(const char* ip, unsigned port, char* buffer, int length) {
  // '<', the address, ':', at most five digits, '>' and the terminator.
  char text[kTextBufferSize + 8];
  char* end = text;
  *end++ = '<';
  const size_t ip_length = std::strlen(ip);
  std::memcpy(end, ip, ip_length);
  end += ip_length;
  *end++ = ':';
  // Five digits suffice because both callers pass an unsigned short, at most 65535.
  char digits[5];
  int count = 0;
  // Digits come out lowest first, 8, 1, 6, 9 for 9618, and are copied in reverse below. The
  // do-while makes port 0 produce "0" rather than nothing.
  do {
    digits[count++] = static_cast<char>('0' + port % 10);
    port /= 10;
  } while (port != 0);
  while (count > 0) *end++ = digits[--count];
  *end++ = '>';
  if (length > 0) {
    const size_t kept = std::min(static_cast<size_t>(end - text), static_cast<size_t>(length) - 1);
    std::memcpy(buffer, text, kept);
    buffer[kept] = '\0';
  }
  return buffer;
}

}  // namespace

// Only the address is substituted for a wildcard; the port is still this value's own.
const char* quarlo_sockaddr::write_sinful_text(char* buffer, int length) const {
  char address[kTextBufferSize];
  if (!ip_text_or_local(address, sizeof address, true)) return nullptr;
  return write_contact_text(address, port_number(), buffer, length);
}

MyString quarlo_sockaddr::sinful_text() const {
  char text[kTextBufferSize + 8];
  return MyString(write_sinful_text(text, sizeof text) ? text : "");
}

MyString quarlo_sockaddr::sinful_text_exact() const {
  char text[kTextBufferSize + 8];
  return MyString(write_sinful_text_exact(text, sizeof text) ? text : "");
}

const char* quarlo_sockaddr::write_sinful_text_exact(char* buffer, int length) const {
  char address[kTextBufferSize];
  if (!write_ip_text(address, sizeof address, true)) return nullptr;
  return write_contact_text(address, port_number(), buffer, length);
}

address_protocol quarlo_sockaddr::protocol_kind() const {
  if (is_ipv4()) return ADDRESS_PROTOCOL_IPV4;
  if (is_ipv6()) return ADDRESS_PROTOCOL_IPV6;
  return ADDRESS_PROTOCOL_INVALID_MIN;
}

bool quarlo_sockaddr::is_unspecified() const {
  if (is_ipv4()) return storage_.v4.sin_addr.s_addr == htonl(INADDR_ANY);
  if (is_ipv6()) return IN6_IS_ADDR_UNSPECIFIED(&storage_.v6.sin6_addr);
  return false;
}

bool quarlo_sockaddr::points_to_loopback() const {
  if (is_ipv4()) return (ntohl(storage_.v4.sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&storage_.v6.sin6_addr);
}

bool quarlo_sockaddr::in_link_local_range() const {
  if (is_ipv4()) return address_ranges().ipv4_link_local.contains(*this);
  if (is_ipv6()) {
    const unsigned char* bytes = storage_.v6.sin6_addr.s6_addr;
    // The mask keeps the two top bits of the second byte, completing the ten-bit prefix: fe80
    // through febf match, fec0 does not.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  }
  return false;
}

bool quarlo_sockaddr::in_private_range() const {
  const AddressRanges& r = address_ranges();
  if (is_ipv4()) {
    return r.ipv4_private_10.contains(*this) || r.ipv4_private_172.contains(*this) ||
           r.ipv4_private_192.contains(*this);
  }
  if (is_ipv6()) return r.ipv6_private.contains(*this);
  return false;
}

int quarlo_sockaddr::usefulness_rank() const {
  if (is_ipv6() && in_link_local_range()) return 1;
  if (has_known_family() && points_to_loopback()) return 2;
  if (is_ipv4() && in_link_local_range()) return 3;
  if (in_private_range()) return 4;
  return 5;
}

bool quarlo_sockaddr::same_host_address(const quarlo_sockaddr& other) const {
  if (is_ipv4() && other.is_ipv4()) {
    return storage_.v4.sin_addr.s_addr == other.storage_.v4.sin_addr.s_addr;
  }
  if (is_ipv6() && other.is_ipv6()) {
    return std::memcmp(&storage_.v6.sin6_addr, &other.storage_.v6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

void quarlo_sockaddr::make_unspecified() {
  if (is_ipv4()) {
    storage_.v4.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (is_ipv6()) {
    storage_.v6.sin6_addr = in6addr_any;
  }
}

// Mark the family first. On an unmarked value this writes ::1 at the IPv6 address offset, which a
// later mark_ipv4 would not pick up, as the IPv4 address lies elsewhere in the union.
void quarlo_sockaddr::make_loopback_address() {
  if (is_ipv4()) {
    storage_.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    storage_.v6.sin6_addr = in6addr_loopback;
  }
}

// Changes the family field alone; address bytes already stored are not converted, just read
// through the other view from then on.
void quarlo_sockaddr::mark_ipv4() { storage_.v4.sin_family = AF_INET; }

void quarlo_sockaddr::mark_ipv6() { storage_.v6.sin6_family = AF_INET6; }

void quarlo_sockaddr::mark_protocol(address_protocol protocol) {
  if (protocol == ADDRESS_PROTOCOL_IPV4) {
    mark_ipv4();
  } else if (protocol == ADDRESS_PROTOCOL_IPV6) {
    mark_ipv6();
  } else {
    ASSERT(0);
  }
}

void quarlo_sockaddr::assign_scope_id(uint32_t scope_id) {
  if (is_ipv6()) storage_.v6.sin6_scope_id = scope_id;
}

sockaddr_storage quarlo_sockaddr::as_sockaddr_storage() const {
  sockaddr_storage out;
  // The copies below fill only part of the structure; this keeps the rest from being
  // indeterminate.
  std::memset(&out, 0, sizeof out);
  if (is_ipv4()) {
    std::memcpy(&out, &storage_.v4, sizeof storage_.v4);
  } else {
    std::memcpy(&out, &storage_.v6, sizeof storage_.v6);
  }
  return out;
}

in6_addr quarlo_sockaddr::as_ipv6_bytes() const {
  if (!is_ipv4()) return storage_.v6.sin6_addr;
  in6_addr mapped;
  std::memset(&mapped, 0, sizeof mapped);
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &storage_.v4.sin_addr, 4);
  return mapped;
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

// The pointer leads into this object, so it must not outlive it, and later changes to the address
// show through it.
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

// Port, scope id and flow information count here: fe80::1 with scope 2 differs from fe80::1 with
// scope 3, though same_host_address accepts the pair.
bool quarlo_sockaddr::operator==(const quarlo_sockaddr& other) const {
  return std::memcmp(&storage_, &other.storage_, sizeof storage_) == 0;
}

bool quarlo_sockaddr::operator<(const quarlo_sockaddr& other) const {
  return std::memcmp(&storage_, &other.storage_, sizeof storage_) < 0;
}

int text_to_address_wsa(int family, const char* text, void* out) {
  if (text == nullptr || (family != AF_INET && family != AF_INET6)) return 0;
  // The local buffer means out is written only on success, whatever inet_pton does with its
  // destination on failure.
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(family, text, bytes) != 1) return 0;
  std::memcpy(out, bytes, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  return 1;
}

const char* address_to_text_wsa(int family, const void* address, char* buffer, int length) {
  // A negative length must stop here, since the conversion to an unsigned type further down would
  // turn it into a huge size.
  if (length <= 0 || (family != AF_INET && family != AF_INET6)) return nullptr;
  if (family == AF_INET) {
    // The dotted quad by hand, as inet_ntop writes it: its own formatting
    // goes through sprintf, and a daemon puts a peer's address in words for
    // every datagram it authorizes.
    const auto* bytes = static_cast<const unsigned char*>(address);
    char text[16];
    char* out = text;
    for (int i = 0; i < 4; ++i) {
      const unsigned value = bytes[i];
      // Leading zeros are dropped but inner ones kept: 105 writes '1', then 105 / 10 % 10 = '0',
      // then '5', while 7 writes a single digit.
      if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
      if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
      *out++ = static_cast<char>('0' + value % 10);
      *out++ = i < 3 ? '.' : '\0';
    }
    // Includes the terminator, which the last pass of the loop wrote in place of a dot.
    const size_t size = static_cast<size_t>(out - text);
    if (size > static_cast<size_t>(length)) {
      errno = ENOSPC;
      return nullptr;
    }
    std::memcpy(buffer, text, size);
    return buffer;
  }
  return inet_ntop(family, address, buffer, static_cast<socklen_t>(length));
}

}  // namespace quarlo
