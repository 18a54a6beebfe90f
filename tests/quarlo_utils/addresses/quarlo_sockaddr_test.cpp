#include "quarlo_utils/addresses/quarlo_sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quarlo {
namespace {

std::string text_of(const quarlo_sockaddr& a) {
  char buf[64];
  const char* t = address_to_text_wsa(a.address_family(), a.address_data(), buf, sizeof buf);
  return t ? t : "";
}

TEST(SockaddrFromIpString, ParsesLiteralsAndRefusesTheRest) {
  struct Case {
    const char* text;
    int family;          // 0: refused
    const char* as_text;
  };
  const Case cases[] = {
      {"10.0.0.5", AF_INET, "10.0.0.5"},
      {"::1", AF_INET6, "::1"},
      {"[::1]", AF_INET6, "::1"},
      {"[::1]:9618", AF_INET6, "::1"},  // text after ']' is ignored
      {"[fe80::1", 0, ""},              // no ']': parsed whole, fails
      {"myhost", 0, ""},
      {"10.0.0.256", 0, ""},
      {"", 0, ""},
      {"[1111:2222:3333:4444:5555:6666:7777:8888]", AF_INET6,
       "1111:2222:3333:4444:5555:6666:7777:8888"},
  };
  for (const Case& c : cases) {
    quarlo_sockaddr a;
    EXPECT_EQ(a.from_ip_string(c.text), c.family != 0) << c.text;
    EXPECT_EQ(a.address_family(), c.family) << c.text;
    EXPECT_EQ(text_of(a), c.as_text) << c.text;
  }
}

TEST(SockaddrFromIpString, ResetsThePortAndKeepsAFailedValueUnchanged) {
  quarlo_sockaddr a(htonl(0x0A000005), 9618);
  ASSERT_EQ(a.port_number(), 9618);
  const quarlo_sockaddr before = a;
  EXPECT_FALSE(a.from_ip_string("not an address"));
  EXPECT_TRUE(a == before);
  EXPECT_TRUE(a.from_ip_string("10.0.0.7"));
  EXPECT_EQ(a.port_number(), 0);
}

TEST(SockaddrFromIpString, BracketedTextOfFortyCharactersIsParsedWhole) {
  // 40 characters between the brackets: the brackets stay and the parse fails.
  const std::string inner = "1111:2222:3333:4444:5555:6666:7777:88889";
  ASSERT_EQ(inner.size(), 40u);
  quarlo_sockaddr a;
  EXPECT_FALSE(a.from_ip_string(("[" + inner + "]").c_str()));
}

TEST(SockaddrFromIpStringDeathTest, NullTextIsAnAssertionFailure) {
  quarlo_sockaddr a;
  EXPECT_EXIT(a.from_ip_string(static_cast<const char*>(nullptr)),
              ::testing::ExitedWithCode(4), "Assertion ERROR on \\(ip_string\\)");
}

TEST(Sockaddr, FamilyQueriesAndEquality) {
  quarlo_sockaddr none;
  EXPECT_EQ(none.address_family(), 0);
  EXPECT_EQ(none.address_data(), nullptr);
  EXPECT_EQ(none.address_word_count(), 0);

  quarlo_sockaddr v4(htonl(0x7F000001), 1), v4b(htonl(0x7F000001), 2);
  EXPECT_EQ(v4.address_word_count(), 1);
  EXPECT_EQ(v4.native_length(), sizeof(sockaddr_in));
  EXPECT_FALSE(v4 == v4b);  // ports differ
  v4b.assign_port(1);
  EXPECT_TRUE(v4 == v4b);

  quarlo_sockaddr v6(in6addr_loopback, 0);
  EXPECT_TRUE(v6.is_ipv6());
  EXPECT_EQ(v6.address_word_count(), 4);
  quarlo_sockaddr parsed;
  ASSERT_TRUE(parsed.from_ip_string("::1"));
  EXPECT_TRUE(parsed == v6);  // both built from zeroed storage
}

TEST(SockaddrDeathTest, UnknownFamilyEndsTheProcess) {
  sockaddr raw;
  std::memset(&raw, 0, sizeof raw);
  raw.sa_family = AF_APPLETALK;
  EXPECT_EXIT(quarlo_sockaddr{&raw}, ::testing::ExitedWithCode(4),
              "unrecognized address family");
}

}  // namespace
}  // namespace quarlo
