// quarlo_sockaddr: one network endpoint, an IPv4 or IPv6 address with a
// port, stored exactly as the platform's socket calls take it.
//
// A plain value: no heap storage, copied and compared by value. Every
// constructor zeroes the whole storage first, so values built by different
// routes compare equal (bytewise) when they hold the same endpoint. Family 0
// means "no address". Ports cross the interface in host byte order and are
// stored in network byte order.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// A protocol named by a caller rather than a family.
enum address_protocol {
  ADDRESS_PROTOCOL_PRIMARY = 0,      // the primary local address, whatever its protocol
  ADDRESS_PROTOCOL_INVALID_MIN = 1,  // also the kind of a value without a known family
  ADDRESS_PROTOCOL_IPV4 = 2,
  ADDRESS_PROTOCOL_IPV6 = 3,
  ADDRESS_PROTOCOL_INVALID_MAX = 4,
  ADDRESS_PROTOCOL_PARSE_INVALID = 5,  // an unknown protocol text
};

// "primary", "invalid-min", "IPv4", "IPv6", "invalid-max", "parse-invalid";
// any other value gives "Unknown protocol <n>\n".
MyString address_protocol_to_text(address_protocol protocol);
// The value whose text matches exactly (case and length), else
// ADDRESS_PROTOCOL_PARSE_INVALID.
address_protocol address_protocol_from_text(const std::string& text);

class quarlo_sockaddr {
 public:
  quarlo_sockaddr();
  // Copies an IPv4, IPv6 or Unix-domain address; any other family ends the
  // process through fatal_error.
  explicit quarlo_sockaddr(const sockaddr* address);
  explicit quarlo_sockaddr(const sockaddr_in* address);
  // IPv4 address in network order, port in host order.
  quarlo_sockaddr(uint32_t ipv4_address, unsigned short port);
  quarlo_sockaddr(const in6_addr& ipv6_address, unsigned short port);

  void wipe();

  // ---- parsing

  // Parses a numeric IPv4 or IPv6 address (the IPv6 one optionally in
  // brackets, at most 39 characters between them; text after ']' is
  // ignored). Sets the family, the address and port 0, and leaves every other
  // byte as it was; false, with nothing changed, when the text is no address
  // literal. A NULL text is an assertion failure.
  bool from_ip_string(const char* ip_string);
  bool from_ip_string(const MyString& ip_string);  // no buffer reads as ""

  // "<host:port?params>": a numeric host, or a host name resolved through
  // lookup_host_addresses (its first address). The port keeps its low 16
  // bits; no port gives 0. NULL gives false.
  bool from_sinful(const char* sinful);
  bool from_sinful(const MyString& sinful);

  // "address:port" (the last ':' splits) and the dash text that dash_text()
  // writes ("[fe80--1]-9618"). A text longer than 47 characters is refused;
  // the port is decimal digits only (its low 16 bits kept), an empty one
  // gives 0. NULL is an assertion failure.
  bool from_ip_port_text(const char* ip_and_port_string);
  bool from_dash_text(const char* ip_and_port_string);

  // ---- text forms

  // The address text into buffer (brackets around IPv6 when asked; an
  // IPv4-mapped IPv6 address as dotted IPv4). NULL when it cannot be formed;
  // a value without a known family leaves "<family in hex> INVALID ADDRESS
  // FAMILY" in the buffer.
  const char* write_ip_text(char* buffer, int length, bool brackets) const;
  // The address text, "" when it cannot be formed.
  MyString ip_text(bool brackets = false) const;
  // As ip_text, a wildcard address replaced by the local host's address of
  // the same protocol first.
  MyString ip_text_or_local(bool brackets = false) const;
  const char* ip_text_or_local(char* buffer, int length, bool brackets) const;
  // "10.0.0.5:9618", "[fe80::1]:9618"; ":9618" when there is no address text.
  MyString ip_port_text() const;
  // "10.0.0.5-9618", "[fe80--1]-9618": no ':' anywhere; "" without text.
  MyString dash_text() const;
  // "<ip:port>" with a wildcard replaced by the local address; "" without
  // text. The buffer form truncates like snprintf and gives NULL without text.
  MyString sinful_text() const;
  const char* write_sinful_text(char* buffer, int length) const;
  // "<ip:port>" exactly as stored. The buffer form truncates like snprintf
  // and gives NULL without text; it formats nothing through printf, since
  // every accepted connection puts its peer in words.
  MyString sinful_text_exact() const;
  const char* write_sinful_text_exact(char* buffer, int length) const;

  // ---- queries

  bool is_ipv4() const { return storage_.v4.sin_family == AF_INET; }
  bool is_ipv6() const { return storage_.v4.sin_family == AF_INET6; }
  bool has_known_family() const { return is_ipv4() || is_ipv6(); }
  // AF_INET, AF_INET6, or 0 for anything else.
  int address_family() const;
  // ADDRESS_PROTOCOL_IPV4, _IPV6, or _INVALID_MIN.
  address_protocol protocol_kind() const;

  unsigned short port_number() const;

  // The length to pass to socket calls with as_sockaddr().
  socklen_t native_length() const;

  // The 4 or 16 address bytes; NULL for other families.
  const unsigned char* address_data() const;
  // 32-bit words in the address: 1 for IPv4, 4 for IPv6, 0 otherwise.
  int address_word_count() const;

  // 0.0.0.0 or ::.
  bool is_unspecified() const;
  // IPv4 127/8; otherwise the IPv6 address ::1.
  bool points_to_loopback() const;
  // 169.254/16 or fe80::/10.
  bool in_link_local_range() const;
  // 10/8, 172.16/12, 192.168/16 or fc00::/7.
  bool in_private_range() const;
  // 1 IPv6 link-local, 2 loopback, 3 IPv4 link-local, 4 private, 5 the rest.
  int usefulness_rank() const;
  // Same family and address bytes; ports and scope ids do not count.
  bool same_host_address(const quarlo_sockaddr& other) const;

  // Bytewise over the whole storage.
  bool operator==(const quarlo_sockaddr& other) const;
  bool operator!=(const quarlo_sockaddr& other) const { return !(*this == other); }
  bool operator<(const quarlo_sockaddr& other) const;

  // ---- changes

  void make_unspecified();
  // IPv4: 127.0.0.1; otherwise the IPv6 bytes become ::1 (family untouched).
  void make_loopback_address();
  void mark_ipv4();
  void mark_ipv6();
  // ADDRESS_PROTOCOL_IPV4 or _IPV6; anything else is an assertion failure.
  void mark_protocol(address_protocol protocol);
  void assign_port(unsigned short port);
  // Stored only in an IPv6 value.
  void assign_scope_id(uint32_t scope_id);

  // ---- for the platform's socket calls

  const sockaddr* as_sockaddr() const { return &storage_.any; }
  sockaddr_in as_sockaddr_in() const { return storage_.v4; }
  sockaddr_in6 as_sockaddr_in6() const { return storage_.v6; }
  // The IPv4 view for IPv4, the IPv6 view for every other family.
  sockaddr_storage as_sockaddr_storage() const;
  // The IPv6 address, or for IPv4 the mapped form ::ffff:a.b.c.d.
  in6_addr as_ipv6_bytes() const;

 private:
  union Storage {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage whole;
  } storage_;

  bool from_split_text(const char* text, char separator);
};

// The value "no address" (all zero), which resolvers give when they find
// none.
extern const quarlo_sockaddr null_sockaddr;

// Numeric conversions with inet_pton / inet_ntop semantics. text_to_address_wsa
// gives 1 on success (writing the 4 or 16 bytes to `out`), 0 on failure or for
// another family; address_to_text_wsa gives the buffer, or NULL on failure.
int text_to_address_wsa(int family, const char* text, void* out);
const char* address_to_text_wsa(int family, const void* address, char* buffer, int length);

// For tests: forgets the range networks the classification built, so that
// the next query builds them again.
void reset_address_ranges();

}  // namespace quarlo
