/*
 * Checks how network texts such as "10.*" or "fe80::/10" are parsed into a quarlo_netaddr and how
 * addresses are then matched against it. The parsing tests cover the accepted and refused texts,
 * the membership test parses a network and asks contains about one address, and the last two call
 * the mask and wildcard helpers directly. A failed parse has to leave an object that matches
 * nothing.
 */
#include "quarlo_utils/addresses/quarlo_netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace quarlo {
namespace {

// EXPECT_TRUE is used because the ASSERT_ macros return without a value and so cannot stand in a
// function that returns one. A bad text is reported, and the test goes on.
quarlo_sockaddr addr(const char* text) {
  quarlo_sockaddr a;
  EXPECT_TRUE(a.from_ip_string(text)) << text;
  return a;
}

// A wildcard counts the parts before it: "192.168.*" has two octets, 16 bits, and "2001:db8:*" two
// groups of 16, 32 bits. A plain address gets the full width of its family, 32 or 128.
TEST(NetaddrParse, AcceptedFormsAndTheirMaskBits) {
  struct Case {
    const char* text;
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/8", 8},     {"10.0.0.0/255.0.0.0", 8}, {"10.*", 8},
      {"192.168.*", 16},     {"192.168.", 16},          {"10..", 8},
      {"1.2.3.4", 32},       {"1.2.3.4/32", 32},        {"0.0.0.0/0", 0},
      {"2001:db8::/32", 32}, {"2001:db8:*", 32},        {"::1", 128},
      {"fe80::/10", 10},     {"[::1]/128", 128},        {"10.0.0.0/0.255.255.255", 24},
  };
  for (const Case& c : cases) {
    quarlo_netaddr net;
    ASSERT_TRUE(net.parse_net_text(c.text)) << c.text;
    EXPECT_EQ(net.mask_bits(), c.bits) << c.text;
    EXPECT_FALSE(net.matches_all()) << c.text;
  }
}

TEST(NetaddrParse, RefusedTexts) {
  // 4294967304 is 2^32 + 8, so a length cut to 32 bits would pass as /8.
  const char* texts[] = {
      "myhost",
      "1.2.3.4.5",
      "256.1.1.1",
      "10.0.0.0/255.0.255.0",
      "fe80::*",
      "**",
      "*/",
      // Masks wider than the address, negative masks and an empty mask would
      // otherwise compare nothing and match a whole family.
      "1.2.3.4/33",
      "::1/129",
      "10.0.0.0/",
      "10.0.0.0/-1",
      "10.0.0.0/4294967304",
      ".",
      ".*",
      "2001:db8::/x",
      "1.2.3.4/8x",
      "",
  };
  for (const char* text : texts) {
    quarlo_netaddr net;
    EXPECT_FALSE(net.parse_net_text(text)) << text;
  }
}

TEST(NetaddrContains, Membership) {
  struct Case {
    const char* net;
    const char* address;
    bool expected;
  };
  // The family counts as well as the bits, so the two link-local ranges do not match each other.
  // With /33 the first bit of the third group decides: 7fff has it clear and matches, 8000 has it
  // set and does not.
  const Case cases[] = {
      {"*", "10.1.2.3", true},
      {"*/*", "::1", true},
      {"192.168.*", "192.168.7.9", true},
      {"192.168.*", "192.169.0.1", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.*", "10.255.0.1", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "169.254.1.1", false},
      {"169.254.*", "fe80::1", false},
      {"2001:db8:*", "2001:db8:1::5", true},
      {"2001:db8:*", "2001:db9::5", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
  };
  for (const Case& c : cases) {
    quarlo_netaddr net;
    ASSERT_TRUE(net.parse_net_text(c.net)) << c.net;
    EXPECT_EQ(net.contains(addr(c.address)), c.expected) << c.net << " " << c.address;
  }
}

TEST(NetaddrContains, InvalidNetworkMatchesNothing) {
  quarlo_netaddr net;
  EXPECT_FALSE(net.contains(addr("10.0.0.1")));
  EXPECT_FALSE(net.parse_net_text("1.2.3.4/33"));
  EXPECT_FALSE(net.contains(addr("1.2.3.4")));
}

TEST(Netmask, PrefixLength) {
  // The mask is taken in network byte order, hence htonl; 0 and 0xFFFFFFFF read the same either
  // way.
  EXPECT_EQ(netmask_prefix_length(htonl(0xFFFFFF00)), 24);
  EXPECT_EQ(netmask_prefix_length(htonl(0xFF00FF00)), -1);
  EXPECT_EQ(netmask_prefix_length(htonl(0x00FFFFFF)), 24);
  EXPECT_EQ(netmask_prefix_length(0), 0);
  EXPECT_EQ(netmask_prefix_length(0xFFFFFFFF), 32);
}

TEST(ParseIpv4WithWildcard, OutputsAndLimits) {
  unsigned char a[4], m[4];
  // Octets under the star come out as 255 in the address and 0 in the mask.
  ASSERT_TRUE(parse_ipv4_with_wildcard("192.168.*", a, m, true));
  EXPECT_EQ(std::vector<int>(a, a + 4), (std::vector<int>{192, 168, 255, 255}));
  EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{255, 255, 0, 0}));
  // Null outputs are allowed when only the verdict on the text is wanted.
  EXPECT_TRUE(parse_ipv4_with_wildcard("1.2.3.4", nullptr, nullptr, false));
  EXPECT_FALSE(parse_ipv4_with_wildcard("1.2.3", nullptr, nullptr, false));
  EXPECT_TRUE(parse_ipv4_with_wildcard("1.2.3", nullptr, nullptr, true));
  EXPECT_FALSE(parse_ipv4_with_wildcard("100.100.100.1000", nullptr, nullptr, true));  // 16 chars
  EXPECT_FALSE(parse_ipv4_with_wildcard("1..2", nullptr, nullptr, true));
  EXPECT_FALSE(parse_ipv4_with_wildcard("", nullptr, nullptr, true));
  ASSERT_TRUE(parse_ipv4_with_wildcard("*", a, m, true));  // a lone star: no octets
  EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_FALSE(parse_ipv4_with_wildcard(".*", a, m, true));
}

}  // namespace
}  // namespace quarlo
