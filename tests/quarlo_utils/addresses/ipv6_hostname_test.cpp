/*
 * Checks the conversions between host names and addresses, with AddressWorld scripting forward,
 * reverse and legacy lookups and counting the calls. Names pass a syntax check, then go to the
 * resolver or, under NO_DNS, are translated directly to and from dashed synthetic names. Undotted
 * results are completed from the canonical name, the legacy entry or DEFAULT_DOMAIN_NAME, and
 * aliases found for an address are confirmed by a forward lookup. Settings and answers must be
 * scripted before the call under test. The last test leaves the script and asks the machine's own
 * resolver.
 */
#include "quarlo_utils/addresses/ipv6_hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::address_of;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;
using quarlo_test::text_of;

// Turns addresses into strings so that a failed comparison prints readable values.
std::vector<std::string> texts(const std::vector<quarlo_sockaddr>& addresses) {
  std::vector<std::string> out;
  for (const quarlo_sockaddr& a : addresses) out.push_back(text_of(a));
  return out;
}

std::vector<std::string> texts(const std::vector<MyString>& names) {
  std::vector<std::string> out;
  for (const MyString& n : names) out.push_back(n.c_str());
  return out;
}

// The refused names cover a trailing dot, an empty label in the middle, an underscore, white
// space, a control character and a lone dot. They are rejected before the resolver is reached,
// which the call count of zero confirms.
TEST(ResolveHostnameRaw, InvalidNamesMakeNoLookup) {
  AddressWorld world;
  LogCapture log;
  for (const char* name :
       {"host.example.org.", "a..b", "my_host", "has blank", "x\ty", "ctl\x01", "."}) {
    EXPECT_TRUE(resolve_hostname_raw(MyString(name)).empty()) << name;
    EXPECT_TRUE(log.has_line(std::string("resolve_hostname_raw(): argument '") + name +
                             "' is not a valid DNS name, returning no addresses."))
        << name;
  }
  EXPECT_EQ(world.script.forward_calls, 0u);
  // A leading dot and the empty name are asked about.
  resolve_hostname_raw(MyString(".example.org"));
  resolve_hostname_raw(MyString(""));
  EXPECT_EQ(world.script.forward_calls, 2u);
}

TEST(ResolveHostnameRaw, UniqueAddressesInOrderAndTheFailureLine) {
  AddressWorld world;
  world.answer("twice.example.org", {"10.0.0.2", "2001:db8::1", "10.0.0.2", "10.0.0.3"});
  world.fail("gone.example.org", EAI_NONAME);
  LogCapture log;
  EXPECT_EQ(texts(resolve_hostname_raw(MyString("twice.example.org"))),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "2001:db8::1"}));
  EXPECT_TRUE(resolve_hostname_raw(MyString("gone.example.org")).empty());
  // The expected line is built from gai_strerror() and the constant because both the wording and
  // the number differ between platforms.
  EXPECT_TRUE(log.has_line(std::string("ipv6_getaddrinfo() could not look up gone.example.org: ") +
                           gai_strerror(EAI_NONAME) + " (" + std::to_string(EAI_NONAME) + ")"));
}

// Three dashes between numbers read as a dotted IPv4 address, while eight groups or a double dash
// read as IPv6, with "--" standing for "::". The default domain is removed first, even when it was
// appended twice; a name under another domain gives no address.
TEST(NoDns, SyntheticNamesBothWays) {
  AddressWorld world;
  world.set("DEFAULT_DOMAIN_NAME", "example.org");
  const struct {
    const char* name;
    const char* address;  // "" : none
  } to_address[] = {
      {"10-0-0-5.example.org", "10.0.0.5"},
      {"fe80--1.example.org", "fe80::1"},
      {"1-2-3-4-5-6-7-8.example.org", "1:2:3:4:5:6:7:8"},
      {"10-0-0-5", "10.0.0.5"},
      {"0--1.example.org", "::1"},
      {"10-0-0-5.example.org.example.org", "10.0.0.5"},
      {"not-an-address.example.org", ""},
      {"10-0-0-5.other.org", ""},
      {"", ""},
  };
  for (const auto& c : to_address) {
    const quarlo_sockaddr a = no_dns_name_to_address(MyString(c.name));
    EXPECT_EQ(text_of(a), c.address) << c.name;
    if (!*c.address) {
      // An unreadable name must yield the null address itself, not merely one whose text is empty.
      EXPECT_TRUE(a == null_sockaddr) << c.name;
    }
  }
  const struct {
    const char* address;
    const char* name;
    const char* read_back;
  } to_name[] = {
      {"10.0.0.5", "10-0-0-5.example.org", "10.0.0.5"},
      {"::1", "0--1.example.org", "::1"},
      {"fe80::1", "fe80--1.example.org", "fe80::1"},
      {"::ffff:10.0.0.5", "10-0-0-5.example.org", "10.0.0.5"},  // mapped: dotted
  };
  for (const auto& c : to_name) {
    EXPECT_STREQ(no_dns_address_to_name(address_of(c.address)).c_str(), c.name) << c.address;
    EXPECT_EQ(text_of(no_dns_name_to_address(MyString(c.name))), c.read_back) << c.address;
  }
}

TEST(NoDns, WithoutADomainNamesAreEmpty) {
  AddressWorld world;
  world.set("NO_DNS", "true");
  LogCapture log;
  // Building a name needs the domain, so without one the result is empty and the log says which
  // setting is needed. Reading a name has no such need.
  EXPECT_STREQ(no_dns_address_to_name(address_of("10.0.0.5")).c_str(), "");
  EXPECT_TRUE(
      log.has_line("NO_DNS: DEFAULT_DOMAIN_NAME must be defined in your top-level config "
                   "file"));
  // Without a domain the whole name is read.
  EXPECT_EQ(text_of(no_dns_name_to_address(MyString("10-0-0-5"))), "10.0.0.5");
}

TEST(NoDns, LookupsUseTheSyntheticAddressAndNoResolver) {
  AddressWorld world;
  world.set("NO_DNS", "true");
  world.set("DEFAULT_DOMAIN_NAME", "example.org");
  EXPECT_EQ(texts(lookup_host_addresses("10-0-0-5.example.org")),
            std::vector<std::string>{"10.0.0.5"});
  // Under NO_DNS this function does not fall back to the resolver for a name it cannot translate;
  // it returns nothing.
  EXPECT_TRUE(lookup_host_addresses("node7.example.org").empty());
  EXPECT_STREQ(address_to_host_name(address_of("10.0.0.5")).c_str(), "10-0-0-5.example.org");
  EXPECT_EQ(texts(address_host_names(address_of("10.0.0.5"))),
            std::vector<std::string>{"10-0-0-5.example.org"});
  MyString fqdn;
  quarlo_sockaddr address;
  ASSERT_TRUE(host_fqdn_and_address(MyString("10-0-0-5"), fqdn, address));
  EXPECT_STREQ(fqdn.c_str(), "10-0-0-5.example.org");
  EXPECT_EQ(text_of(address), "10.0.0.5");
  // One sum covers the three kinds of lookup, so a stray call of any kind in the steps above fails
  // here.
  EXPECT_EQ(world.script.forward_calls + world.script.reverse_calls + world.script.legacy_calls,
            0u);
  // A name that is no synthetic one goes to the resolver.
  EXPECT_FALSE(host_fqdn_and_address(MyString("node7"), fqdn, address));
  EXPECT_EQ(world.script.forward_calls, 1u);
}

// A dotted name is returned as it is. Under NO_DNS the domain is appended, and without a domain
// the result is empty. Otherwise the first dotted name wins, from the canonical name, then the
// legacy entry's name, then its aliases; the default domain comes last. "missing" has no answer at
// all, so even a configured domain does not complete it.
TEST(QualifyHostName, DottedNamesLookupsAndTheDomain) {
  const struct {
    const char* no_dns;
    const char* domain;
    const char* name;
    const char* expected;
  } cases[] = {
      {"true", "example.org", "node7", "node7.example.org"},
      // A domain written with a leading dot gets no second dot.
      {"true", ".example.org", "node7", "node7.example.org"},
      {"true", nullptr, "node7", ""},
      {"true", "example.org", "node7.other.org", "node7.other.org"},
      {nullptr, nullptr, "canon", "canon.example.net"},
      {nullptr, nullptr, "legacy", "legacy.example.net"},
      {nullptr, nullptr, "alias", "alias.example.net"},
      {nullptr, "example.org", "bare", "bare.example.org"},
      {nullptr, "example.org", "missing", ""},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.no_dns) world.set("NO_DNS", c.no_dns);
    if (c.domain) world.set("DEFAULT_DOMAIN_NAME", c.domain);
    world.answer("canon", {"10.0.0.1"}, "canon.example.net");
    // The canonical name has no dot, which forces the step to the legacy entry.
    world.answer("legacy", {"10.0.0.1"}, "legacy");
    world.answer("alias", {"10.0.0.1"});
    // Neither the canonical name nor a legacy entry offers a dot, so the result has to come from
    // the domain: bare.example.org.
    world.answer("bare", {"10.0.0.1"}, "bare");
    world.script.legacy["legacy"] =
        quarlo_platform::scripted_legacy_entry("legacy.example.net", {}, {"10.0.0.1"});
    // The entry's own name and its first alias have no dot, so the search must go on to the second
    // alias.
    world.script.legacy["alias"] =
        quarlo_platform::scripted_legacy_entry("alias", {"a", "alias.example.net"}, {"10.0.0.1"});
    EXPECT_STREQ(qualify_host_name(MyString(c.name)).c_str(), c.expected) << c.name;
  }
}

TEST(HostFqdnAndAddress, CanonicalNameThenLegacyLookup) {
  AddressWorld world;
  world.answer("canon", {"2001:db8::1", "10.0.0.1"}, "canon.example.net");
  world.answer("plain", {"10.0.0.2"});
  world.answer("undotted", {"10.0.0.2"});
  world.script.legacy["plain"] =
      quarlo_platform::scripted_legacy_entry("plain", {"x", "plain.example.net"}, {"10.0.0.9"});
  world.script.legacy["undotted"] =
      quarlo_platform::scripted_legacy_entry("u", {"v"}, {"10.0.0.9"});
  // Both outputs start with values, so a call that reported success without writing them would be
  // noticed.
  MyString fqdn("before");
  quarlo_sockaddr address = address_of("1.1.1.1");
  ASSERT_TRUE(host_fqdn_and_address(MyString("canon"), fqdn, address));
  EXPECT_STREQ(fqdn.c_str(), "canon.example.net");
  EXPECT_EQ(text_of(address), "10.0.0.1");  // the first entry after ordering
  ASSERT_TRUE(host_fqdn_and_address(MyString("plain"), fqdn, address));
  EXPECT_STREQ(fqdn.c_str(), "plain.example.net");
  EXPECT_EQ(text_of(address), "10.0.0.9");
  // Nothing dotted, or no answer: false and the outputs untouched.
  EXPECT_FALSE(host_fqdn_and_address(MyString("undotted"), fqdn, address));
  EXPECT_FALSE(host_fqdn_and_address(MyString("unknown"), fqdn, address));
  EXPECT_STREQ(fqdn.c_str(), "plain.example.net");
  EXPECT_EQ(text_of(address), "10.0.0.9");
}

TEST(AddressHostNames, AliasesMustResolveBack) {
  AddressWorld world;
  quarlo_platform::ScriptedReverse reverse;
  reverse.host = "node7.example.org";
  world.script.reverse["10.0.0.5"] = reverse;
  world.answer("node7.example.org", {"10.0.0.5"});
  world.answer("www.example.org", {"10.0.0.5", "10.0.0.6"});
  world.answer("stale.example.org", {"10.0.0.99"});
  world.script.legacy["node7.example.org"] = quarlo_platform::scripted_legacy_entry(
      "node7.example.org", {"www.example.org", "stale.example.org"}, {"10.0.0.5"});
  LogCapture log;
  // The port is set here but not in the scripted answers, so the check must not depend on it.
  EXPECT_EQ(texts(address_host_names(address_of("10.0.0.5", 9618))),
            (std::vector<std::string>{"node7.example.org", "www.example.org"}));
  EXPECT_TRUE(
      log.has_line("WARNING: forward resolution of stale.example.org doesn't match "
                   "10.0.0.5!"));
  EXPECT_STREQ(address_to_fqdn(address_of("10.0.0.5")).c_str(), "node7.example.org");
  // No reverse answer: no names.
  EXPECT_TRUE(address_host_names(address_of("10.0.0.7")).empty());
  EXPECT_STREQ(address_to_fqdn(address_of("10.0.0.7")).c_str(), "");
}

TEST(AddressToFqdn, UndottedNamesTakeTheDomainOnce) {
  // Both spellings of the domain must join with a single dot, giving node7.example.org each time.
  for (const char* domain : {"example.org", ".example.org"}) {
    AddressWorld world;
    world.set("DEFAULT_DOMAIN_NAME", domain);
    quarlo_platform::ScriptedReverse reverse;
    reverse.host = "node7";
    world.script.reverse["10.0.0.5"] = reverse;
    world.answer("node7", {"10.0.0.5"});
    EXPECT_STREQ(address_to_fqdn(address_of("10.0.0.5")).c_str(), "node7.example.org") << domain;
  }
}

// The match is made on address text, so port 1234 does not prevent it, and one matching address
// among several is enough. A name that resolves elsewhere and a name that does not resolve both
// give false.
TEST(HostNameMatchesAddress, ComparesAddressTextsAndLogsTheCheck) {
  AddressWorld world;
  world.answer("node7", {"10.0.0.4", "10.0.0.5"});
  LogCapture log;
  EXPECT_TRUE(host_name_matches_address(MyString("node7"), address_of("10.0.0.5", 1234)));
  EXPECT_TRUE(log.has_line("IPVERIFY: checking node7 against 10.0.0.5 addrs are:"));
  EXPECT_TRUE(log.has_line("\t10.0.0.4"));
  EXPECT_TRUE(log.has_line("IPVERIFY: for node7 matched 10.0.0.5 to 10.0.0.5"));
  EXPECT_FALSE(host_name_matches_address(MyString("node7"), address_of("10.0.0.6")));
  EXPECT_FALSE(host_name_matches_address(MyString("unknown"), address_of("10.0.0.5")));
}

TEST(SockaddrGetnameinfo, SlowReverseLookupsAreWarnedAbout) {
  AddressWorld world;
  quarlo_platform::ScriptedReverse slow;
  slow.host = "slow.example.org";
  slow.seconds = 2.5;
  world.script.reverse["10.0.0.5"] = slow;
  // Copying the slow entry leaves the duration as the one difference, which pins the limit:
  // exactly 2.0 seconds is not yet slow.
  quarlo_platform::ScriptedReverse edge = slow;
  edge.seconds = 2.0;
  world.script.reverse["10.0.0.6"] = edge;
  LogCapture log;
  char host[64];
  EXPECT_EQ(sockaddr_getnameinfo(address_of("10.0.0.5"), host, sizeof host, nullptr, 0, 0), 0);
  EXPECT_STREQ(host, "slow.example.org");
  EXPECT_TRUE(
      log.has_line("WARNING: Saw slow DNS query, which may impact entire system: "
                   "getnameinfo(10.0.0.5) took 2.500000 seconds."));
  // Drops the first call's warning, so the check for an empty log below speaks for the second call
  // alone.
  log.clear();
  EXPECT_EQ(sockaddr_getnameinfo(address_of("10.0.0.6"), host, sizeof host, nullptr, 0, 0), 0);
  EXPECT_TRUE(log.lines().empty());
  // Reverse lookups stay out of the probes.
  EXPECT_EQ(name_resolution_stats().all.value.count, 0);
}

// The host's own resolver, asked only about localhost and numbers.
TEST(HostResolver, LocalhostAndLoopbackNames) {
  // No AddressWorld is set up here, so settings must be cleared by hand for the defaults to apply.
  quarlo::clear_config_knobs();
  const std::vector<quarlo_sockaddr> found = resolve_hostname_raw(MyString("localhost"));
  // Must stop the test on an empty result, since front() on an empty vector is undefined.
  ASSERT_FALSE(found.empty());
  // IPv4 comes first by default, so this holds even on a machine that also lists ::1 for
  // localhost.
  EXPECT_EQ(text_of(found.front()), "127.0.0.1");
  // A loopback number, which the host's own files name if it looks it up.
  EXPECT_EQ(texts(resolve_hostname_raw(MyString("127.0.0.1"))),
            std::vector<std::string>{"127.0.0.1"});
  const MyString name = address_to_host_name(address_of("127.0.0.1"));
  // A search within the name, because machines may give loopback a longer name that contains
  // localhost.
  EXPECT_NE(std::string(name.c_str()).find("localhost"), std::string::npos) << name.c_str();
}

}  // namespace
}  // namespace quarlo
