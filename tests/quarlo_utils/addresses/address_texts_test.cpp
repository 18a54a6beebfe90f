#include "quarlo_utils/addresses/address_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;

TEST(MakeSinfulText, BracketsHostsWithColons) {
  const struct {
    const char* host;
    int port;
    const char* expected;
  } cases[] = {
      {"fe80::1", 9618, "<[fe80::1]:9618>"},
      {"10.0.0.1", 9618, "<10.0.0.1:9618>"},
      {"node7.example.org", -1, "<node7.example.org:-1>"},
      {"", 0, "<:0>"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(make_sinful_text(c.host, c.port).c_str(), c.expected) << c.host;
    char buffer[64];
    // The buffer form returns the length without the terminator and has to agree with the string
    // form above.
    EXPECT_EQ(make_sinful_text(buffer, sizeof buffer, c.host, c.port),
              static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
  char small[6];
  // Six bytes hold five characters and the terminator, so the text is cut to "<10.0" while the
  // result still gives the full length: 1 + 8 + 1 + 4 + 1 = 15.
  EXPECT_EQ(make_sinful_text(small, sizeof small, "10.0.0.1", 9618), 15);  // would-be length
  EXPECT_STREQ(small, "<10.0");
}

TEST(IpTextOfSinful, NumericContactsOnly) {
  AddressWorld world;
  MyString out("kept");
  EXPECT_TRUE(ip_text_of_sinful("<[fe80::1]:9618>", out));
  EXPECT_STREQ(out.c_str(), "fe80::1");
  EXPECT_TRUE(ip_text_of_sinful("<10.0.0.5:9618?sock=x>", out));
  EXPECT_STREQ(out.c_str(), "10.0.0.5");
  // Failing calls leave the output untouched, which is why the address from the last success is
  // still there at the end.
  EXPECT_FALSE(ip_text_of_sinful("10.0.0.5:9618", out));
  EXPECT_FALSE(ip_text_of_sinful(nullptr, out));
  EXPECT_STREQ(out.c_str(), "10.0.0.5");
}

TEST(HostPartOfAddress, Forms) {
  const struct {
    const char* text;
    const char* host;  // nullptr: NULL
  } cases[] = {
      {"<10.0.0.1:9618>", "10.0.0.1"},
      {"<[::1]:9618>", "::1"},
      {"[::1]", "::1"},
      {"[::1]:80", "::1"},
      {"host", "host"},
      {"host:9618", "host"},
      {"<host>", "host"},
      {"user@host:9618", "host"},
      {"<user@host:9618>", "host"},
      {"user@", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
      {"<[::1", ""},           // no ']': cut at the first ':' leaves "<["
      {"x[::1]:80", "x[::1"},  // '[' second: cut at the first ']'
      {"ab[::1]:80", "ab["},   // '[' too late to count: cut at the first ':'
  };
  for (const auto& c : cases) {
    // The result is a heap copy that the caller frees, or null when no host is left, as with
    // "user@". Freeing null does nothing, so one free serves both outcomes.
    char* host = host_part_of_address(c.text);
    if (c.host == nullptr) {
      EXPECT_EQ(host, nullptr) << (c.text ? c.text : "NULL");
    } else {
      ASSERT_NE(host, nullptr) << c.text;
      EXPECT_STREQ(host, c.host) << c.text;
    }
    free(host);
  }
}

TEST(PortPartOfAddress, Forms) {
  // 0 is a port that can be read, so only -1 means that there is none. The largest int,
  // 2147483647, is still returned, while one more gives -1 and is not cut down.
  const struct {
    const char* text;
    int port;
  } cases[] = {
      {"<10.0.0.1:9618>", 9618},
      {"[::1]:80", 80},
      {"<[::1]:80>", 80},
      {"<h:9618?x>", 9618},
      {"h:0", 0},
      {"<h:>", -1},
      {"<h>", -1},
      {"h:", -1},
      {"h:-5", -1},
      {"h:x", -1},
      {"[::1", -1},
      {nullptr, -1},
      {"h:99999999999999999999", -1},
      {"h:2147483648", -1},
      {"h:2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port_part_of_address(c.text), c.port) << (c.text ? c.text : "NULL");
  }
}

TEST(HostWithinDomain, SuffixOnADotBoundaryWithoutCase) {
  // "a.b.c" lies within "b.c" because a dot stands before the suffix; "ab.c" ends in the same
  // letters but has an "a" there. A domain written with a leading dot works the same way, a host
  // equal to the domain counts as within, and an empty domain contains nothing.
  const struct {
    const char* host;
    const char* domain;
    bool within;
  } cases[] = {
      {"a.b.c", "b.c", true},  {"a.b.c", ".b.c", true},   {"ab.c", "b.c", false},
      {"A.B.C", "b.c", true},  {"b.c", "b.c", true},      {"c", "b.c", false},
      {"ab.c", ".b.c", false}, {"xb.c", ".b.c", false},   {"a.b.c", "", false},
      {nullptr, "b.c", false}, {"a.b.c", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_within_domain(c.host, c.domain), c.within)
        << (c.host ? c.host : "NULL") << " in " << (c.domain ? c.domain : "NULL");
  }
}

TEST(IsSinfulText, ChecksAndTheirLines) {
  const struct {
    const char* text;
    bool sinful;
    const char* last_line;  // nullptr: no line after "Checking ..."
  } cases[] = {
      {"<[::1]:9618>", true, "<[::1]:9618> is a sinful address!"},
      {"<10.0.0.1:9618?sock=x>", true, "<10.0.0.1:9618?sock=x> is a sinful address!"},
      {"<10.0.0.1:x>", true, "<10.0.0.1:x> is a sinful address!"},
      {"<[::1]9618>", false, "<[::1]9618> is not a sinful address: no colon found"},
      {"<10.0.0.1:9618", false, "<10.0.0.1:9618 is not a sinful address: no closing \">\" found"},
      {"<[zz]:1>", false, "<[zz]:1> is not a sinful address: inet_pton(AF_INET6, zz) failed"},
      {"<[::1:1>", false, "<[::1:1> is not a sinful address: could not find closing \"]\""},
      {"10.0.0.1:1", false, "10.0.0.1:1 is not a sinful address: does not begin with \"<\""},
      {"<myhost:9618>", false, nullptr},
      {"<10.0.0:9618>", false, nullptr},
      {"<10.0.0.1>", false, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the first and last lines belong to this text alone.
    LogCapture log;
    EXPECT_EQ(is_sinful_text(c.text), c.sinful) << c.text;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string("Checking if ") + c.text + " is a sinful address");
    if (c.last_line) {
      EXPECT_EQ(lines.back(), c.last_line);
    } else {
      // These texts are turned down without a reason; the opening "Checking if" line is all that
      // is logged.
      EXPECT_EQ(lines.size(), 1u) << c.text;
    }
  }
  // 65 characters between the brackets; the message ends with that length.
  const std::string long_v6 = "<[" + std::string(65, 'a') + "]:1>";
  LogCapture log;
  EXPECT_FALSE(is_sinful_text(long_v6.c_str()));
  EXPECT_EQ(log.lines().back(), long_v6 + " is not a sinful address: addr too long 65");
  EXPECT_FALSE(is_sinful_text(nullptr));
}

TEST(PortOfSinfulText, ValidTextsOnly) {
  const struct {
    const char* text;
    int port;
  } cases[] = {
      {"<10.0.0.1:9618>", 9618},
      {"<[::1]:9618?x=1>", 9618},
      {"<10.0.0.1:x>", 0},
      {"<myhost:9618>", 0},
      {"10.0.0.1:9618", 0},
      {nullptr, 0},
      {"<10.0.0.1:99999999999999>", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(port_of_sinful_text(c.text), c.port);
}

TEST(SameHost, OfficialNamesCompareWhole) {
  AddressWorld world;
  // The 63 equal characters put the first difference at the 64th, so a comparison that stopped at
  // 63 would call "a" and "b" the same host.
  const std::string stem(63, 'h');
  world.script.legacy["a"] = quarlo_platform::scripted_legacy_entry(stem + "1.example.org", {}, {});
  world.script.legacy["b"] = quarlo_platform::scripted_legacy_entry(stem + "2.example.org", {}, {});
  world.script.legacy["c"] = quarlo_platform::scripted_legacy_entry(stem + "1.example.org", {}, {});
  // 1 means the same official name, 0 a different one, and -1 that a name could not be looked up,
  // whichever side it is on.
  const struct {
    const char* one;
    const char* two;
    int same;
  } cases[] = {
      {"a", "a", 1},                        // same text: no lookup
      {"a", "c", 1},        {"a", "b", 0},  // differ only after 63 characters
      {"a", "unknown", -1}, {"unknown", "a", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(same_host(c.one, c.two), c.same) << c.one << c.two;
  LogCapture log;
  // A null name gives 0 and a warning, not the -1 of a failed lookup.
  EXPECT_EQ(same_host(nullptr, "a"), 0);
  EXPECT_EQ(log.lines().back(), "Warning: attempting to compare null hostnames in same_host.");
  // The rows above made lookups, so the counter starts again here. "x" has no scripted entry, and
  // a lookup would have given -1.
  world.script.legacy_calls = 0;
  EXPECT_EQ(same_host("x", "x"), 1);
  EXPECT_EQ(world.script.legacy_calls, 0u);
}

}  // namespace
}  // namespace quarlo
