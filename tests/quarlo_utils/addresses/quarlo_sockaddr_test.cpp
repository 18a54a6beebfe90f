/*
 * Checks quarlo_sockaddr: building it from IP, contact, host-port and dash texts, writing it back
 * in these forms, and classifying, comparing and changing it. Most tests walk a table and start
 * each row from a fresh value, so that nothing carries over. Where names or settings matter, an
 * AddressWorld supplies the lookup answers and counts the queries. Round trips tie readers and
 * writers together, and filled buffers show what was and was not written. Programming errors are
 * tested as process exits with code 4, ordinary bad input as a false or null result.
 */
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/address_world.h"
#include "tests/support/death_text.h"

namespace quarlo {
namespace quarlo_sockaddr_test {
namespace {

std::string text_of(const quarlo_sockaddr& a) {
  // The longest IPv6 text needs 46 bytes with its terminator, so 64 is ample.
  char buf[64];
  if (!a.has_known_family()) return "";
  const char* t = address_to_text_wsa(a.address_family(), a.address_data(), buf, sizeof buf);
  return t ? t : "";
}

TEST(SockaddrFromIpString, ParsesLiteralsAndRefusesTheRest) {
  struct Case {
    const char* text;
    int family;  // 0: refused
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
    // A new value for each row has family 0, which is what a refused text must leave behind.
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
  // Equality counts the port as well, so this covers the whole value.
  EXPECT_TRUE(a == before);
  EXPECT_TRUE(a.from_ip_string("10.0.0.7"));
  EXPECT_EQ(a.port_number(), 0);
}

TEST(SockaddrFromIpString, BracketedTextOfFortyCharactersIsParsedWhole) {
  // 40 characters between the brackets: the brackets stay and the parse fails.
  const std::string inner = "1111:2222:3333:4444:5555:6666:7777:88889";
  // Eight groups of four digits and seven colons make 39 characters, the longest form inside
  // brackets that the first table accepts. This text is one longer.
  ASSERT_EQ(inner.size(), 40u);
  quarlo_sockaddr a;
  EXPECT_FALSE(a.from_ip_string(("[" + inner + "]").c_str()));
}

TEST(SockaddrFromIpStringDeathTest, NullTextIsAnAssertionFailure) {
  quarlo_sockaddr a;
  EXPECT_EXIT(a.from_ip_string(static_cast<const char*>(nullptr)), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(ip_string\\)");
}

TEST(Sockaddr, FamilyQueriesAndEquality) {
  quarlo_sockaddr none;
  EXPECT_EQ(none.address_family(), 0);
  // Without a family there is no address to point at, so callers must expect null here.
  EXPECT_EQ(none.address_data(), nullptr);
  EXPECT_EQ(none.address_word_count(), 0);

  quarlo_sockaddr v4(htonl(0x7F000001), 1), v4b(htonl(0x7F000001), 2);
  // The count is in 32-bit words: one for IPv4, four for IPv6.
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
  // A real family, but not one this class can hold; its number, 5, appears in the expected
  // message. AF_UNIX, by contrast, is accepted by the same constructor in a later test.
  raw.sa_family = AF_APPLETALK;
  // The braces matter: with parentheses the statement would declare a reference named raw instead
  // of constructing a value.
  EXPECT_EXIT(quarlo_sockaddr{&raw}, ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Attempted to construct quarlo_sockaddr with unrecognized "
                                        "address family (5), aborting."));
}

using quarlo_test::address_of;
using quarlo_test::AddressWorld;

// One row for the text parsers. The last three fields are read only when ok is true; refused rows
// fill them with zeros.
struct ParseCase {
  const char* text;
  bool ok;
  int family;
  const char* address;
  int port;
};

void expect_parsed(const ParseCase& c, bool result, const quarlo_sockaddr& a) {
  EXPECT_EQ(result, c.ok) << c.text;
  // Stops after a refusal, or after a wrong verdict, so that one failure does not bring three more
  // about the address.
  if (!c.ok || !result) return;
  EXPECT_EQ(a.address_family(), c.family) << c.text;
  EXPECT_EQ(text_of(a), c.address) << c.text;
  EXPECT_EQ(a.port_number(), c.port) << c.text;
}

TEST(SockaddrFromSinful, ContactTexts) {
  AddressWorld world;
  // The only name with an answer; "unknown.example" has none and is refused after the lookup.
  world.answer("localhost", {"127.0.0.1"});
  // Ports keep their low 16 bits: 70000 becomes 4464. A number too long for strtoul yields its
  // maximum, with all bits set, so 65535 is left.
  const ParseCase cases[] = {
      {"<10.0.0.5:9618>", true, AF_INET, "10.0.0.5", 9618},
      {"<10.0.0.5:9618?sock=abc&noUDP>", true, AF_INET, "10.0.0.5", 9618},
      {"<[fe80::1]:9618>", true, AF_INET6, "fe80::1", 9618},
      {"<[::1]>", true, AF_INET6, "::1", 0},
      // The exact text of an IPv4-mapped address names it with the dotted form.
      {"<[10.0.0.5]:9618>", true, AF_INET6, "::ffff:10.0.0.5", 9618},
      {"<[10.0.0]:9618>", false, 0, "", 0},
      {"<10.0.0.5>", true, AF_INET, "10.0.0.5", 0},  // no port: 0
      {"<10.0.0.5:>", true, AF_INET, "10.0.0.5", 0},
      {"<10.0.0.5:70000>", true, AF_INET, "10.0.0.5", 70000 & 0xFFFF},
      {"<10.0.0.5:99999999999999999999999>", true, AF_INET, "10.0.0.5", 0xFFFF},
      {"<localhost:9618>", true, AF_INET, "127.0.0.1", 9618},
      {"<10.0.0.5:96x>", false, 0, "", 0},
      {"<10.0.0.5:9618>junk", false, 0, "", 0},
      {"10.0.0.5:9618", false, 0, "", 0},
      {"<[::1:9618>", false, 0, "", 0},
      {"<10.0.0.5:9618?a", false, 0, "", 0},
      {"<10.0.0.5", false, 0, "", 0},
      {"<[zz]:1>", false, 0, "", 0},
      {"<unknown.example:1>", false, 0, "", 0},
      {"", false, 0, "", 0},
  };
  for (const ParseCase& c : cases) {
    quarlo_sockaddr a(htonl(0x01020304), 77);
    expect_parsed(c, a.from_sinful(c.text), a);
  }
  quarlo_sockaddr a;
  // A null contact text is an ordinary refusal, while the other text parsers treat null as a fatal
  // error.
  EXPECT_FALSE(a.from_sinful(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(a.from_sinful(MyString("<10.0.0.5:1>")));
}

TEST(SockaddrFromSinful, OverlongHostsAreRefusedBeforeAnyLookup) {
  AddressWorld world;
  quarlo_sockaddr a;
  // The bracketed host is limited to 64 characters and a name to 1024, so both texts are one too
  // long.
  EXPECT_FALSE(a.from_sinful(("<[" + std::string(65, '1') + "]:1>").c_str()));
  EXPECT_FALSE(a.from_sinful(("<" + std::string(1025, 'a') + ":1>").c_str()));
  EXPECT_EQ(world.script.forward_calls, 0u);
  // 1024 characters is still a name worth asking about.
  EXPECT_FALSE(a.from_sinful(("<" + std::string(1024, 'a') + ":1>").c_str()));
  // The count of one proves that the last refusal came from the lookup and not from the length
  // check.
  EXPECT_EQ(world.script.forward_calls, 1u);
}

TEST(SockaddrFromIpPortText, AddressAndPortTexts) {
  // The table keeps a pointer into this string, so it has to be declared before the table and
  // outlive it.
  const std::string longest = "[1111:2222:3333:4444:5555:6666:7777:8888]:9618";  // 46
  const ParseCase cases[] = {
      {"10.0.0.5:9618", true, AF_INET, "10.0.0.5", 9618},
      {"[::1]:9618", true, AF_INET6, "::1", 9618},
      {"10.0.0.5:", true, AF_INET, "10.0.0.5", 0},
      {"10.0.0.5:70000", true, AF_INET, "10.0.0.5", 70000 & 0xFFFF},
      {longest.c_str(), true, AF_INET6, "1111:2222:3333:4444:5555:6666:7777:8888", 9618},
      {"10.0.0.5", false, 0, "", 0},
      {"10.0.0.5:96x", false, 0, "", 0},
      {"myhost:9618", false, 0, "", 0},
      {":9618", false, 0, "", 0},
      // A sign or blank is no port, though strtoul would read one.
      {"10.0.0.5:-1", false, 0, "", 0},
      {"10.0.0.5:+1", false, 0, "", 0},
      {"10.0.0.5: 1", false, 0, "", 0},
      {"10.0.0.5:1 ", false, 0, "", 0},
      {"10.0.0.5:99999999999999999999999", true, AF_INET, "10.0.0.5", 0xFFFF},
  };
  // No name lookup is involved here, so "myhost:9618" fails. The colon is required, but the port
  // after it may be empty and then reads as 0.
  for (const ParseCase& c : cases) {
    quarlo_sockaddr a;
    expect_parsed(c, a.from_ip_port_text(c.text), a);
  }
}

TEST(SockaddrFromIpPortText, TextsLongerThan47AreRefusedNotCut) {
  // Cut to 47 characters these would parse with a different port.
  const std::string port_text = "[1111:2222:3333:4444:5555:6666:7777:8888]:96180";  // 47
  const std::string dash_text = "[1111-2222-3333-4444-5555-6666-7777-8888]-96180";
  quarlo_sockaddr a;
  // Exactly 47 characters still pass; the extra "1" in the next check makes 48 and is refused. The
  // dash form has the same limit.
  EXPECT_TRUE(a.from_ip_port_text(port_text.c_str()));
  EXPECT_FALSE(a.from_ip_port_text((port_text + "1").c_str()));
  EXPECT_TRUE(a.from_dash_text(dash_text.c_str()));
  EXPECT_FALSE(a.from_dash_text((dash_text + "1").c_str()));
}

TEST(SockaddrFromDashText, ReadsWhatDashTextWrites) {
  const ParseCase cases[] = {
      {"[fe80--1]-9618", true, AF_INET6, "fe80::1", 9618},
      {"10.0.0.5-9618", true, AF_INET, "10.0.0.5", 9618},
      {"10.0.0.5-", true, AF_INET, "10.0.0.5", 0},
      {"10.0.0.5", false, 0, "", 0},
      {"[fe80--1]-x", false, 0, "", 0},
  };
  for (const ParseCase& c : cases) {
    quarlo_sockaddr a;
    expect_parsed(c, a.from_dash_text(c.text), a);
  }
  const quarlo_sockaddr v6 = address_of("fe80::1", 9618);
  EXPECT_STREQ(v6.dash_text().c_str(), "[fe80--1]-9618");
  quarlo_sockaddr back;
  ASSERT_TRUE(back.from_dash_text(v6.dash_text().c_str()));
  EXPECT_TRUE(back == v6);
}

TEST(SockaddrText, Forms) {
  const quarlo_sockaddr v4 = address_of("10.0.0.5", 9618);
  const quarlo_sockaddr v6 = address_of("fe80::1", 9618);
  const quarlo_sockaddr mapped = address_of("::ffff:10.0.0.5", 9618);
  // A value with a port but no family. ip_port_text still writes ":9618" for it, while the dash,
  // contact and plain address texts come out empty.
  quarlo_sockaddr wiped;
  wiped.assign_port(9618);

  // The argument asks for brackets, which only IPv6 values get.
  EXPECT_STREQ(v4.ip_text(true).c_str(), "10.0.0.5");
  EXPECT_STREQ(v6.ip_text(false).c_str(), "fe80::1");
  EXPECT_STREQ(v6.ip_text(true).c_str(), "[fe80::1]");
  EXPECT_STREQ(mapped.ip_text(false).c_str(), "10.0.0.5");
  // The brackets are what tell this mapped address from the IPv4 one, since both are written in
  // dotted form. The contact text depends on that to read back as IPv6.
  EXPECT_STREQ(mapped.ip_text(true).c_str(), "[10.0.0.5]");
  EXPECT_STREQ(v4.ip_port_text().c_str(), "10.0.0.5:9618");
  EXPECT_STREQ(v6.ip_port_text().c_str(), "[fe80::1]:9618");
  EXPECT_STREQ(wiped.ip_port_text().c_str(), ":9618");
  EXPECT_STREQ(v4.dash_text().c_str(), "10.0.0.5-9618");
  EXPECT_STREQ(wiped.dash_text().c_str(), "");
  EXPECT_STREQ(v4.sinful_text_exact().c_str(), "<10.0.0.5:9618>");
  EXPECT_STREQ(mapped.sinful_text_exact().c_str(), "<[10.0.0.5]:9618>");
  // Every text written reads back as the same address.
  for (const quarlo_sockaddr& written : {v4, v6, mapped}) {
    quarlo_sockaddr read_back;
    EXPECT_TRUE(read_back.from_sinful(written.sinful_text_exact()))
        << written.sinful_text_exact().c_str();
    EXPECT_TRUE(read_back == written) << written.sinful_text_exact().c_str();
  }
  EXPECT_STREQ(v6.sinful_text().c_str(), "<[fe80::1]:9618>");
  EXPECT_STREQ(wiped.sinful_text().c_str(), "");
  EXPECT_STREQ(wiped.ip_text().c_str(), "");

  char buffer[48];
  // Null is the sign of failure even though the buffer gets a message, so a caller has to test the
  // pointer and not the text.
  EXPECT_EQ(wiped.write_ip_text(buffer, sizeof buffer, false), nullptr);
  EXPECT_STREQ(buffer, "0 INVALID ADDRESS FAMILY");
  EXPECT_EQ(wiped.write_sinful_text(buffer, sizeof buffer), nullptr);
  sockaddr_storage unix_storage{};
  unix_storage.ss_family = AF_UNIX;
  const quarlo_sockaddr local(reinterpret_cast<const sockaddr*>(&unix_storage));
  EXPECT_EQ(local.write_ip_text(buffer, sizeof buffer, true), nullptr);
  // The message shows the stored family number, 1 for AF_UNIX, although address_family reports 0
  // for a family it does not know.
  EXPECT_STREQ(buffer, "1 INVALID ADDRESS FAMILY");
  EXPECT_EQ(local.address_family(), 0);
  // For a family it does not know the length is the whole storage, not one of the two IP
  // structures.
  EXPECT_EQ(local.native_length(), sizeof(sockaddr_storage));

  // The buffer form truncates like snprintf.
  char small[8];
  // Eight bytes hold seven characters and the terminator. A cut text is still a success, so the
  // pointer alone does not show that something is missing.
  EXPECT_EQ(v4.write_sinful_text(small, sizeof small), small);
  EXPECT_STREQ(small, "<10.0.0");
  // A buffer too small for the address text fails without overrunning.
  char tiny[4];
  EXPECT_EQ(v4.write_ip_text(tiny, sizeof tiny, false), nullptr);
}

// The exact contact text is written by hand (every accepted connection puts
// its peer in words): it must be what "<%s:%d>" gives for every address and
// port, and cut as snprintf cuts at every buffer length.
TEST(SockaddrText, ExactContactTextIsThePrintfFormAtEveryLength) {
  const struct {
    const char* ip;
    int port;
  } cases[] = {{"10.0.0.5", 9618},
               {"0.0.0.0", 0},
               {"255.255.255.255", 65535},
               {"127.0.0.1", 1},
               {"192.168.1.10", 10},
               {"fe80::1", 9},
               {"::", 100},
               {"::ffff:10.0.0.5", 99},
               {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
               {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 12345}};
  for (const auto& c : cases) {
    const quarlo_sockaddr address = address_of(c.ip, c.port);
    // The address part is taken from write_ip_text with brackets on, so only the way the whole
    // text is put together and cut is under test.
    char ip[64];
    ASSERT_NE(address.write_ip_text(ip, sizeof ip, true), nullptr) << c.ip;
    char expected[80];
    const int full = std::snprintf(expected, sizeof expected, "<%s:%d>", ip, c.port);
    EXPECT_STREQ(address.sinful_text_exact().c_str(), expected) << c.ip;
    for (int length = 1; length <= full + 2; ++length) {
      char cut[80];
      std::snprintf(cut, static_cast<size_t>(length), "%s", expected);
      char written[80];
      // The filler makes a write beyond the given length visible at index length.
      std::memset(written, 'x', sizeof written);
      EXPECT_EQ(address.write_sinful_text_exact(written, length), written) << c.ip << " " << length;
      EXPECT_STREQ(written, cut) << c.ip << " " << length;
      EXPECT_EQ(written[length], 'x') << "wrote past the buffer: " << c.ip << " " << length;
    }
  }
  quarlo_sockaddr wiped;
  char buffer[64];
  // There is no exact text without a family: the buffer form returns null and the string form is
  // empty.
  EXPECT_EQ(wiped.write_sinful_text_exact(buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(wiped.sinful_text_exact().c_str(), "");
}

TEST(SockaddrText, WildcardsNameTheLocalAddress) {
  AddressWorld world;
  world.set("NETWORK_HOSTNAME", "node7.example.org");
  world.set("NETWORK_INTERFACE", "10.1.2.3");
  const quarlo_sockaddr any = address_of("0.0.0.0", 9618);
  // A wildcard is no address a peer could connect to, so sinful_text puts the local one in its
  // place and keeps the port. The exact form keeps the wildcard.
  EXPECT_STREQ(any.sinful_text().c_str(), "<10.1.2.3:9618>");
  EXPECT_STREQ(any.sinful_text_exact().c_str(), "<0.0.0.0:9618>");
  EXPECT_STREQ(any.ip_text_or_local().c_str(), "10.1.2.3");
  // A concrete address is returned as it is, whatever the settings say.
  EXPECT_STREQ(address_of("10.9.9.9").ip_text_or_local().c_str(), "10.9.9.9");
}

TEST(SockaddrClassification, RanksAndRanges) {
  const struct {
    const char* address;
    int rank;
    bool link_local, is_private, loopback, unspecified;
  } cases[] = {
      {"fe80::1", 1, true, false, false, false},     {"febf::1", 1, true, false, false, false},
      {"fec0::1", 5, false, false, false, false},    {"::1", 2, false, false, true, false},
      {"127.0.0.1", 2, false, false, true, false},   {"127.255.0.9", 2, false, false, true, false},
      {"169.254.3.4", 3, true, false, false, false}, {"10.1.2.3", 4, false, true, false, false},
      {"172.31.0.1", 4, false, true, false, false},  {"192.168.0.1", 4, false, true, false, false},
      {"fd00::1", 4, false, true, false, false},     {"172.32.0.1", 5, false, false, false, false},
      {"8.8.8.8", 5, false, false, false, false},    {"0.0.0.0", 5, false, false, false, true},
      {"::", 5, false, false, false, true},
  };
  for (const auto& c : cases) {
    const quarlo_sockaddr a = address_of(c.address);
    EXPECT_EQ(a.usefulness_rank(), c.rank) << c.address;
    EXPECT_EQ(a.in_link_local_range(), c.link_local) << c.address;
    EXPECT_EQ(a.in_private_range(), c.is_private) << c.address;
    EXPECT_EQ(a.points_to_loopback(), c.loopback) << c.address;
    EXPECT_EQ(a.is_unspecified(), c.unspecified) << c.address;
  }
  const quarlo_sockaddr none;
  // A value without a family belongs to no range and is not the wildcard either.
  EXPECT_FALSE(none.in_private_range());
  EXPECT_FALSE(none.is_unspecified());
  EXPECT_EQ(none.protocol_kind(), ADDRESS_PROTOCOL_INVALID_MIN);
}

TEST(SockaddrCompare, SameHostAddressIgnoresWhatEqualityCounts) {
  const struct {
    quarlo_sockaddr a, b;
    bool same_host, equal;
  } cases[] = {
      {address_of("10.0.0.5", 1), address_of("10.0.0.5", 2), true, false},
      {address_of("10.0.0.5", 1), address_of("10.0.0.5", 1), true, true},
      {address_of("10.0.0.5"), address_of("::ffff:10.0.0.5"), false, false},
      {address_of("::1"), address_of("::2"), false, false},
      {quarlo_sockaddr(), quarlo_sockaddr(), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.same_host_address(c.b), c.same_host) << text_of(c.a) << " " << text_of(c.b);
    EXPECT_EQ(c.a == c.b, c.equal) << text_of(c.a) << " " << text_of(c.b);
  }
  quarlo_sockaddr scoped = address_of("fe80::1");
  // The scope is another part that equality counts and same_host_address leaves out.
  scoped.assign_scope_id(3);
  EXPECT_TRUE(scoped.same_host_address(address_of("fe80::1")));
  EXPECT_FALSE(scoped == address_of("fe80::1"));
  EXPECT_EQ(scoped.as_sockaddr_in6().sin6_scope_id, 3u);
  quarlo_sockaddr v4 = address_of("10.0.0.5");
  v4.assign_scope_id(3);  // not stored in an IPv4 value
  EXPECT_TRUE(v4 == address_of("10.0.0.5"));
  // The order of sets: bytewise, so that a value is never below itself.
  EXPECT_FALSE(v4 < v4);
  // Asks only that exactly one of the two comparisons holds, not which one.
  EXPECT_NE(address_of("10.0.0.5") < address_of("10.0.0.6"),
            address_of("10.0.0.6") < address_of("10.0.0.5"));
}

TEST(SockaddrChange, MarksAndConversions) {
  quarlo_sockaddr a = address_of("10.0.0.5", 9);
  // Only the address changes: the family stays IPv4 and port 9 is still there after both calls.
  a.make_unspecified();
  EXPECT_STREQ(a.ip_text().c_str(), "0.0.0.0");
  a.make_loopback_address();
  EXPECT_STREQ(a.ip_text().c_str(), "127.0.0.1");
  EXPECT_EQ(a.port_number(), 9);

  quarlo_sockaddr b;
  b.make_loopback_address();  // bytes of ::1, family unchanged
  EXPECT_EQ(b.address_family(), 0);
  // Marking the family makes the bytes already stored readable as ::1. Address and family are
  // separate steps here, and the address has to suit the family marked later.
  b.mark_protocol(ADDRESS_PROTOCOL_IPV6);
  EXPECT_STREQ(b.ip_text().c_str(), "::1");
  b.make_unspecified();
  EXPECT_STREQ(b.ip_text().c_str(), "::");
  b.mark_ipv4();
  EXPECT_TRUE(b.is_ipv4());
  b.mark_protocol(ADDRESS_PROTOCOL_IPV4);
  EXPECT_EQ(b.protocol_kind(), ADDRESS_PROTOCOL_IPV4);

  const in6_addr mapped = address_of("10.0.0.5").as_ipv6_bytes();
  char text[64];
  EXPECT_STREQ(inet_ntop(AF_INET6, &mapped, text, sizeof text), "::ffff:10.0.0.5");
  const sockaddr_storage v4 = address_of("10.0.0.5", 80).as_sockaddr_storage();
  EXPECT_EQ(v4.ss_family, AF_INET);
  // The port inside the native structure is in network order, unlike the one port_number returns.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&v4)->sin_port, htons(80));
  EXPECT_EQ(address_of("10.0.0.5", 80).as_sockaddr_in().sin_addr.s_addr, htonl(0x0A000005));
}

TEST(AddressProtocol, Texts) {
  // The index is the numeric value of the enumerator, so changing the order of the enumeration
  // breaks this test.
  const char* texts[] = {"primary", "invalid-min", "IPv4", "IPv6", "invalid-max", "parse-invalid"};
  for (int value = 0; value <= 5; ++value) {
    const auto protocol = static_cast<address_protocol>(value);
    EXPECT_STREQ(address_protocol_to_text(protocol).c_str(), texts[value]);
    EXPECT_EQ(address_protocol_from_text(texts[value]), protocol);
  }
  // Values up to 5 take three bits, so 7 is still a value the enumeration can hold without being
  // one of its names.
  EXPECT_STREQ(address_protocol_to_text(static_cast<address_protocol>(7)).c_str(),
               "Unknown protocol 7\n");
  // The match is exact in case and length. As "parse-invalid" is also a valid text, its result
  // looks the same as a failure.
  for (const char* text : {"ipv4", "IPv4 ", "", "IPv", "PRIMARY"}) {
    EXPECT_EQ(address_protocol_from_text(text), ADDRESS_PROTOCOL_PARSE_INVALID) << text;
  }
}

TEST(NumericConversions, WsaFormsAndInetPton) {
  in6_addr out;
  // The fill pattern shows whether a failed conversion has written anything.
  std::memset(&out, 0xAB, sizeof out);
  // A scope name after '%' is not accepted by the numeric parser; the result is 0, as for an
  // unsupported family.
  EXPECT_EQ(text_to_address_wsa(AF_INET6, "::1%eth0", &out), 0);
  EXPECT_EQ(out.s6_addr[0], 0xAB);  // untouched on failure
  EXPECT_EQ(text_to_address_wsa(AF_UNIX, "::1", &out), 0);
  char buffer[64];
  const uint32_t word = htonl(0x0A000005);
  EXPECT_STREQ(address_to_text_wsa(AF_INET, &word, buffer, sizeof buffer), "10.0.0.5");
  EXPECT_EQ(address_to_text_wsa(AF_INET, &word, buffer, 4), nullptr);

  quarlo_sockaddr a = address_of("10.9.9.9", 5);
  EXPECT_EQ(sockaddr_inet_pton("::1", a), 1);
  // Equality includes the port, so the old port 5 has gone along with the old address.
  EXPECT_TRUE(a == address_of("::1"));
  EXPECT_EQ(sockaddr_inet_pton("10.0.0.5", a), 1);
  EXPECT_TRUE(a == address_of("10.0.0.5"));
  EXPECT_EQ(sockaddr_inet_pton("myhost", a), 0);
  // Brackets are refused here, although from_ip_string takes them.
  EXPECT_EQ(sockaddr_inet_pton("[::1]", a), 0);
  // Two refusals in a row have left the last good value in place.
  EXPECT_TRUE(a == address_of("10.0.0.5"));
}

// Dotted quads are written without the host's formatter: every width of
// each byte, and a buffer of exactly the text's size or one byte less.
TEST(NumericConversions, DottedQuadsAsTheHostWritesThem) {
  const uint32_t words[] = {0x00000000, 0xFFFFFFFF, 0x7F000001, 0x0A00FF09,
                            0x640A0100, 0x0963C7FA, 0xC0A80A0B, 0x01020304};
  for (const uint32_t host_order : words) {
    const uint32_t word = htonl(host_order);
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &word, expected, sizeof expected), nullptr);
    const int size = static_cast<int>(std::strlen(expected)) + 1;
    // The spare bytes keep buffer[size] inside the array even for the longest text.
    char buffer[INET_ADDRSTRLEN + 8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(address_to_text_wsa(AF_INET, &word, buffer, size), expected);
    EXPECT_EQ(buffer[size], 'x') << expected;  // nothing past the text
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(address_to_text_wsa(AF_INET, &word, buffer, size - 1), nullptr) << expected;
    EXPECT_EQ(buffer[0], 'x') << expected;  // a refused buffer is left alone
  }
}

// A null text and a marker that is no protocol are mistakes in the calling code, so they end the
// process instead of returning false.
TEST(SockaddrDeathTest, ProgrammingErrorsEndTheProcess) {
  quarlo_sockaddr a;
  EXPECT_EXIT(a.from_ip_port_text(nullptr), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (ip_and_port_string)"));
  EXPECT_EXIT(a.from_dash_text(nullptr), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (ip_and_port_string)"));
  // The condition in the message is a plain 0: the check fails because this value was reached at
  // all, not because of a comparison.
  EXPECT_EXIT(a.mark_protocol(ADDRESS_PROTOCOL_PARSE_INVALID), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (0)"));
}

}  // namespace
}  // namespace quarlo_sockaddr_test
}  // namespace quarlo
