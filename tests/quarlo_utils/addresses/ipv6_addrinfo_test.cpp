/*
 * Drives forward lookups against scripted resolver answers and checks what comes out of the cursor
 * they fill. ipv6_getaddrinfo() takes hints from default_lookup_hints(), puts the answer in
 * protocol order and hands it to an addrinfo_cursor, which the helper walk() drains into plain
 * strings for comparison. AddressWorld supplies the settings and answers, so it must exist before
 * the lookup runs; LogCapture must likewise be in place before the call whose lines are checked.
 * One test builds the cursor's list by hand to check skipping, sharing and ownership.
 */
#include "quarlo_utils/addresses/ipv6_addrinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace ipv6_addrinfo_test {
namespace {

using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;

// Two parallel lists: index i in both belongs to the i-th entry the cursor returned.
struct Walked {
  std::vector<std::string> addresses;
  std::vector<std::string> canonical;  // per entry, "" without one
};

// Leaves the cursor at its end, so a caller who wants the entries again must rewind it first. A
// socket-path entry would show up as "unix", which makes a cursor that failed to skip it visible
// in the comparison.
Walked walk(addrinfo_cursor& cursor) {
  Walked out;
  while (const addrinfo* entry = cursor.next()) {
    out.addresses.push_back(
        entry->ai_family == AF_UNIX ? "unix" : quarlo_sockaddr(entry->ai_addr).ip_text().c_str());
    out.canonical.push_back(entry->ai_canonname ? entry->ai_canonname : "");
  }
  return out;
}

TEST(Ipv6Getaddrinfo, OrdersTheAnswerByProtocol) {
  const struct {
    const char* ignore_preference;
    const char* prefer_ipv4;
    std::vector<std::string> order;
  } cases[] = {
      {nullptr, nullptr, {"10.0.0.2", "10.0.0.4", "2001:db8::1", "2001:db8::3"}},
      {nullptr, "false", {"2001:db8::1", "2001:db8::3", "10.0.0.2", "10.0.0.4"}},
      {"false", nullptr, {"2001:db8::1", "10.0.0.2", "2001:db8::3", "10.0.0.4"}},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.ignore_preference) world.set("IGNORE_DNS_PROTOCOL_PREFERENCE", c.ignore_preference);
    if (c.prefer_ipv4) world.set("PREFER_OUTBOUND_IPV4", c.prefer_ipv4);
    world.answer("mixed.example.org", {"2001:db8::1", "10.0.0.2", "2001:db8::3", "10.0.0.4"},
                 "canon.example.org");
    addrinfo_cursor cursor;
    ASSERT_EQ(ipv6_getaddrinfo("mixed.example.org", nullptr, cursor, default_lookup_hints()), 0);
    const Walked walked = walk(cursor);
    EXPECT_EQ(walked.addresses, c.order);
    // Only the first entry carries the canonical name.
    std::vector<std::string> canonical(c.order.size(), "");
    canonical[0] = "canon.example.org";
    EXPECT_EQ(walked.canonical, canonical);
    // Walking again after a rewind gives the same entries.
    cursor.rewind();
    EXPECT_EQ(walk(cursor).addresses, c.order);
  }
}

TEST(Ipv6Getaddrinfo, CanonicalNameMovesToTheFirstEntryOfTheNewOrder) {
  AddressWorld world;
  quarlo_platform::ScriptedForward forward;
  forward.addresses = {"2001:db8::1", "/unix/socket", "10.0.0.2"};
  forward.canonical_name = "canon.example.org";
  forward.canonical_entry = 0;
  world.script.forward["h"] = forward;
  LogCapture log;
  addrinfo_cursor cursor;
  ASSERT_EQ(ipv6_getaddrinfo("h", nullptr, cursor, default_lookup_hints()), 0);
  const Walked walked = walk(cursor);
  EXPECT_EQ(walked.addresses, (std::vector<std::string>{"10.0.0.2", "2001:db8::1"}));
  EXPECT_EQ(walked.canonical, (std::vector<std::string>{"canon.example.org", ""}));
  EXPECT_TRUE(log.has_line("Ignoring address with family 1, which is neither IPv4 nor IPv6."));
  const auto lines = log.lines();
  const auto returned = std::find(lines.begin(), lines.end(), "DNS returned:");
  ASSERT_NE(returned, lines.end());
  // The iterator is indexed up to 3 below, which needs the heading and three more lines.
  ASSERT_GE(lines.end() - returned, 4);
  EXPECT_EQ(returned[1], "\t2001:db8::1");
  EXPECT_EQ(returned[2], "\t");  // the entry of another family has no text
  EXPECT_EQ(returned[3], "\t10.0.0.2");
  EXPECT_TRUE(log.has_line("We returned:"));
}

// Builds one list node from separate heap blocks. calloc leaves ai_next null, so a node ends the
// list until the caller links another one behind it.
addrinfo* heap_entry(int family, const char* address, const char* canonical) {
  auto* entry = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
  entry->ai_family = family;
  auto* storage = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
  storage->ss_family = static_cast<sa_family_t>(family);
  // Other families pass a null address, which inet_pton() could not read; their address bytes stay
  // zero.
  if (family == AF_INET)
    inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(storage)->sin_addr);
  entry->ai_addr = reinterpret_cast<sockaddr*>(storage);
  entry->ai_addrlen = sizeof(sockaddr_storage);
  // The node needs its own heap copy, because a string literal could not be freed along with the
  // list.
  entry->ai_canonname = canonical ? strdup(canonical) : nullptr;
  return entry;
}

TEST(AddrinfoCursor, SkipsOtherFamiliesAndHandsOnTheCanonicalName) {
  // A list the cursor's holder owns (built from heap copies): the first
  // entry is of a family the cursor skips, and gives its name on.
  auto* holder = new shared_addrinfo;
  holder->copied = true;
  holder->list = heap_entry(AF_PACKET, nullptr, "canon");
  holder->list->ai_next = heap_entry(AF_INET, "10.0.0.2", nullptr);
  // A second skipped entry sits between the two IPv4 ones, so skipping is checked in mid-list as
  // well as at the head.
  holder->list->ai_next->ai_next = heap_entry(AF_PACKET, nullptr, nullptr);
  holder->list->ai_next->ai_next->ai_next = heap_entry(AF_INET, "10.0.0.3", nullptr);
  addrinfo_cursor cursor(holder);
  // The cursor takes its own reference when it is built from a holder.
  EXPECT_EQ(holder->count, 1);
  const Walked walked = walk(cursor);
  EXPECT_EQ(walked.addresses, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(walked.canonical, (std::vector<std::string>{"canon", ""}));
  EXPECT_EQ(holder->list->ai_canonname, nullptr);

  // Cursors share the holder; moving hands it over; the last one frees it.
  {
    addrinfo_cursor second(holder);
    EXPECT_EQ(holder->count, 2);
  }
  EXPECT_EQ(holder->count, 1);
  addrinfo_cursor moved(std::move(cursor));
  // A cursor that was moved from can still be asked for entries and answers as an empty one.
  EXPECT_EQ(cursor.next(), nullptr);
  // The list was walked to its end above, so start over before asking for an entry.
  moved.rewind();
  EXPECT_NE(moved.next(), nullptr);
  addrinfo_cursor assigned;
  assigned = std::move(moved);
  assigned.rewind();
  EXPECT_EQ(walk(assigned).addresses.size(), 2u);
  // Two moves and still one reference: moving transfers the count and does not add to it.
  EXPECT_EQ(holder->count, 1);

  addrinfo_cursor empty;
  EXPECT_EQ(empty.next(), nullptr);
}

// One enabled family narrows the lookup to it, and "auto" for both leaves it open. "false" with
// "auto" gives IPv6, and "0" reads as false. Both false still yields AF_INET here; that
// combination is refused by init_network_interfaces().
TEST(DefaultLookupHints, FollowTheProtocolSettings) {
  const struct {
    const char* ipv4;
    const char* ipv6;
    int family;
  } cases[] = {
      {nullptr, nullptr, AF_UNSPEC}, {"auto", "auto", AF_UNSPEC}, {"true", "false", AF_INET},
      {"false", "auto", AF_INET6},   {"false", "false", AF_INET}, {"0", "true", AF_INET6},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.ipv4) world.set("ENABLE_IPV4", c.ipv4);
    if (c.ipv6) world.set("ENABLE_IPV6", c.ipv6);
    const addrinfo hints = default_lookup_hints();
    EXPECT_EQ(hints.ai_family, c.family) << (c.ipv4 ? c.ipv4 : "-") << (c.ipv6 ? c.ipv6 : "-");
    EXPECT_EQ(hints.ai_flags, AI_CANONNAME);
    EXPECT_EQ(hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(hints.ai_protocol, IPPROTO_TCP);
  }
}

// A lookup lands in exactly one of fast, slow and fail, and in the total as well. Failure outranks
// slowness: "slowfail" counts as a failure alone, yet its 2.5 seconds still bring the warning.
TEST(Ipv6Getaddrinfo, TimesEveryLookupIntoTheProbes) {
  const struct {
    const char* name;
    bool fails;
    double seconds;
    bool warned;
    int fast, slow, fail;
  } cases[] = {
      {"quick", false, 0.5, false, 1, 0, 0},
      {"edge", false, 2.0, false, 1, 0, 0},  // exactly the threshold is fast
      {"slow", false, 2.5, true, 0, 1, 0},
      {"slowfail", true, 2.5, true, 0, 0, 1},
      {"quickfail", true, 0.1, false, 0, 0, 1},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.fails) {
      world.fail(c.name, EAI_NONAME, c.seconds);
    } else {
      world.answer(c.name, {"10.0.0.1"}, "", c.seconds);
    }
    LogCapture log;
    addrinfo_cursor cursor;
    const int code = ipv6_getaddrinfo(c.name, nullptr, cursor, default_lookup_hints());
    EXPECT_EQ(code, c.fails ? EAI_NONAME : 0) << c.name;
    EXPECT_EQ(cursor.next() != nullptr, !c.fails) << c.name;
    const name_resolve_stats& stats = name_resolution_stats();
    // A count of 1 in every round relies on the probes starting from zero for each case.
    EXPECT_EQ(stats.all.value.count, 1) << c.name;
    EXPECT_DOUBLE_EQ(stats.all.value.sum, c.seconds) << c.name;
    // With a single sample the sum of squares is its own square, so 2.5 seconds gives 6.25.
    EXPECT_DOUBLE_EQ(stats.all.value.sum_sq, c.seconds * c.seconds) << c.name;
    EXPECT_DOUBLE_EQ(stats.all.value.max, c.seconds) << c.name;
    EXPECT_EQ(stats.fast.value.count, c.fast) << c.name;
    EXPECT_EQ(stats.slow.value.count, c.slow) << c.name;
    EXPECT_EQ(stats.fail.value.count, c.fail) << c.name;
    char warning[200];
    // %f prints six decimals, so 2.5 must appear in the log as 2.500000.
    std::snprintf(warning, sizeof warning,
                  "WARNING: Saw slow DNS query, which may impact entire system: getaddrinfo(%s) "
                  "took %f seconds.",
                  c.name, c.seconds);
    EXPECT_EQ(log.has_line(warning), c.warned) << c.name;
    EXPECT_EQ(log.count_containing("Saw slow DNS query"), c.warned ? 1 : 0) << c.name;
  }
}

TEST(Ipv6Getaddrinfo, AFailureLeavesTheCursorAsItWas) {
  AddressWorld world;
  world.answer("good", {"10.0.0.1"});
  world.fail("bad", EAI_AGAIN);
  addrinfo_cursor cursor;
  ASSERT_EQ(ipv6_getaddrinfo("good", nullptr, cursor, default_lookup_hints()), 0);
  // The same cursor is passed again while it still holds the first answer; the failed call must
  // neither empty nor advance it.
  EXPECT_EQ(ipv6_getaddrinfo("bad", nullptr, cursor, default_lookup_hints()), EAI_AGAIN);
  EXPECT_EQ(walk(cursor).addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(world.script.forward_calls, 2u);
}

}  // namespace
}  // namespace ipv6_addrinfo_test
}  // namespace quarlo
