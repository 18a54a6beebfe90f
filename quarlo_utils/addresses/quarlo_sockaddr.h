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

namespace quarlo {

class MyString;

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

  // Parses a numeric IPv4 or IPv6 address (the IPv6 one optionally in
  // brackets, at most 39 characters between them; text after ']' is
  // ignored). Sets the family, the address and port 0, and leaves every other
  // byte as it was; false, with nothing changed, when the text is no address
  // literal. A NULL text is an assertion failure.
  bool from_ip_string(const char* ip_string);
  bool from_ip_string(const MyString& ip_string);  // no buffer reads as ""

  bool is_ipv4() const { return storage_.v4.sin_family == AF_INET; }
  bool is_ipv6() const { return storage_.v4.sin_family == AF_INET6; }
  bool has_known_family() const { return is_ipv4() || is_ipv6(); }
  // AF_INET, AF_INET6, or 0 for anything else.
  int address_family() const;

  unsigned short port_number() const;
  void assign_port(unsigned short port);

  // The length to pass to socket calls with as_sockaddr().
  socklen_t native_length() const;
  const sockaddr* as_sockaddr() const { return &storage_.any; }

  // The 4 or 16 address bytes; NULL for other families.
  const unsigned char* address_data() const;
  // 32-bit words in the address: 1 for IPv4, 4 for IPv6, 0 otherwise.
  int address_word_count() const;

  // Bytewise over the whole storage.
  bool operator==(const quarlo_sockaddr& other) const;
  bool operator<(const quarlo_sockaddr& other) const;

 private:
  union Storage {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage whole;
  } storage_;
};

// Numeric conversions with inet_pton / inet_ntop semantics. text_to_address_wsa
// gives 1 on success (writing the 4 or 16 bytes to `out`), 0 on failure or for
// another family; address_to_text_wsa gives the buffer, or NULL on failure.
int text_to_address_wsa(int family, const char* text, void* out);
const char* address_to_text_wsa(int family, const void* address, char* buffer, int length);

}  // namespace quarlo
