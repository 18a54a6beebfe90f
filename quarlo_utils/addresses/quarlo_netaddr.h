// quarlo_netaddr: a network, that is a base address with a number of
// significant leading bits, or every address ("*").
//
// Administrators write networks in host lists and trust rules; a text that
// is not a network (a host name, a mask wider than the address) is refused,
// so a bad entry never matches more than it says.
#pragma once

#include <cstdint>

#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace quarlo {

class quarlo_netaddr {
 public:
  quarlo_netaddr();  // not a valid network: mask bits -1
  quarlo_netaddr(const quarlo_sockaddr& base, int mask_bits);

  // Reads the text as a network: "*" or "*/*" (every address); an IPv4
  // address, IPv4 wildcard forms ("10.*", "192.168."); an address followed by
  // '/' and a bit count or (IPv4) a dotted mask; an IPv6 address or prefix
  // form ("2001:db8:*"). False for anything else. A mask of more bits than
  // the address has, or nothing after '/', is refused. Callers parse into a
  // default-made value and discard it on failure.
  bool parse_net_text(const char* text);

  // True when the address lies in the network (never across families).
  bool contains(const quarlo_sockaddr& address) const;

  const quarlo_sockaddr& base() const { return base_; }
  int mask_bits() const { return mask_bits_; }
  bool matches_all() const { return matches_all_; }

 private:
  quarlo_sockaddr base_;
  int mask_bits_;
  bool matches_all_;
};

// The prefix length of a mask given in network byte order; -1 when its one
// bits are not one contiguous run (0.255.255.255 counts as 24).
int netmask_prefix_length(uint32_t mask);

// Reads a dotted IPv4 address, or with allow_wildcard a leading part of one
// ("10.*", "10.", "*"). addr receives the octets read and 255 for each
// missing one; mask 255 for each octet read and 0 for each missing one.
bool parse_ipv4_with_wildcard(const char* text, unsigned char addr[4], unsigned char mask[4],
                              bool allow_wildcard);

}  // namespace quarlo
