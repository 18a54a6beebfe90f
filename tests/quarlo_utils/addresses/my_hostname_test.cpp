/*
 * Checks how the machine's own addresses and names are worked out from settings, scripted
 * interfaces and lookups. network_interface_to_ip() picks addresses by pattern and desirability,
 * init_network_interfaces() holds them against the protocol settings, and the local_host_
 * accessors serve an identity that is built on first use and then kept. quarlo_gethostname()
 * supplies the name underneath, deriving it from an address under NO_DNS. Since the identity is
 * cached, settings must be in place before the first accessor call, or init_local_host_identity()
 * must be called again.
 */
#include "quarlo_utils/addresses/my_hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::address_of;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;
using quarlo_test::text_of;

struct Device {
  const char* name;
  const char* address;
  bool up;
};

struct Choice {
  bool ok = false;
  std::string ipv4, ipv6, best;
};

// Outputs start empty on each call, so an empty string afterwards means that no address of that
// family was chosen.
Choice choose(const char* pattern) {
  Choice c;
  c.ok = network_interface_to_ip("NETWORK_INTERFACE", pattern, c.ipv4, c.ipv6, c.best);
  return c;
}

// The cases imply ranks of 5 for public, 4 for private, 3 for link-local and 2 for loopback,
// multiplied by ten when the interface is up. A private address that is up scores 40, while a
// public one that is down stays at 5 and loses even to loopback at 20.
TEST(NetworkInterfaceToIp, DesirabilityIsRankTimesTenWhenUp) {
  const struct {
    std::vector<Device> devices;
    const char* best;
  } cases[] = {
      // 40, 20 and 5.
      {{{"eth0", "10.1.2.3", true}, {"lo", "127.0.0.1", true}, {"eth1", "8.8.4.4", false}},
       "10.1.2.3"},
      // Loopback up (20) beats a public address down (5).
      {{{"lo", "127.0.0.1", true}, {"eth1", "8.8.4.4", false}}, "127.0.0.1"},
      // A public address up (50) beats a private one (40).
      {{{"eth0", "10.1.2.3", true}, {"eth1", "8.8.4.4", true}}, "8.8.4.4"},
      // Ties keep the first.
      {{{"eth0", "10.1.2.3", true}, {"eth1", "10.1.2.4", true}}, "10.1.2.3"},
      // Link-local IPv4 up (30) beats loopback up (20).
      {{{"lo", "127.0.0.1", true}, {"eth0", "169.254.1.1", true}}, "169.254.1.1"},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    // Interfaces are added in the order of the case, which matters where two of them tie.
    for (const Device& d : c.devices) world.add_interface(d.name, d.address, d.up);
    const Choice choice = choose("*");
    ASSERT_TRUE(choice.ok);
    EXPECT_EQ(choice.best, c.best);
    EXPECT_EQ(choice.ipv4, c.best);
    EXPECT_EQ(choice.ipv6, "");
  }
}

TEST(NetworkInterfaceToIp, LogsTheMatchesAndTheChoice) {
  AddressWorld world;
  world.add_interface("eth0", "10.1.2.3", true);
  world.add_interface("lo", "127.0.0.1", true);
  world.add_interface("eth1", "8.8.4.4", false);
  LogCapture log;
  ASSERT_TRUE(choose("*").ok);
  // The match list keeps the interface order and includes eth1, although it is down: being down
  // lowers the score but does not exclude an interface.
  EXPECT_TRUE(
      log.has_line("NETWORK_INTERFACE=* matches eth0 10.1.2.3, lo 127.0.0.1, eth1 "
                   "8.8.4.4, choosing IP 10.1.2.3"));
}

TEST(NetworkInterfaceToIp, LinkLocalIpv6IsDroppedUnlessAskedFor) {
  const struct {
    const char* enable_ipv6;
    const char* ipv6;
  } cases[] = {{nullptr, ""}, {"auto", ""}, {"true", "fe80::1"}};
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.enable_ipv6) world.set("ENABLE_IPV6", c.enable_ipv6);
    world.add_interface("eth0", "192.168.1.5", true);
    world.add_interface("eth0", "fe80::1", true);
    const Choice choice = choose("*");
    ASSERT_TRUE(choice.ok);
    EXPECT_EQ(choice.ipv4, "192.168.1.5");
    EXPECT_EQ(choice.ipv6, c.ipv6);
    EXPECT_EQ(choice.best, "192.168.1.5");
  }
  // The other way round: loopback IPv4 beside a public IPv6 address.
  AddressWorld world;
  world.add_interface("lo", "127.0.0.1", true);
  world.add_interface("eth0", "2001:db8::5", true);
  const Choice choice = choose("*");
  // The same rule with the families exchanged: loopback is not reported as the IPv4 address once a
  // public IPv6 address is there.
  EXPECT_EQ(choice.ipv4, "");
  EXPECT_EQ(choice.best, "2001:db8::5");
}

// The setting is a comma-separated list, and an interface qualifies by name or by address. ETH0
// matches "eth*" regardless of case, wlan0 matches through "10.*", and docker0 matches neither.
TEST(NetworkInterfaceToIp, PatternsMatchNamesAndAddressesWithoutCase) {
  AddressWorld world;
  world.add_interface("ETH0", "192.168.1.9", true);
  world.add_interface("wlan0", "10.0.0.7", true);
  world.add_interface("docker0", "172.17.0.1", true);
  // An entry without name or address must not turn up as a blank item in the match list checked
  // below.
  world.add_interface("", "", true);
  // This name matches the pattern, so it is the unreadable address that rules the entry out, with
  // a log line of its own.
  world.add_interface("eth9", "not an address", true);
  LogCapture log;
  const Choice choice = choose("eth*, 10.*");
  ASSERT_TRUE(choice.ok);
  // Both matches are private and up, so they tie at 40 and the earlier one is taken.
  EXPECT_EQ(choice.best, "192.168.1.9");
  EXPECT_TRUE(
      log.has_line("Ignoring network interface docker0 (172.17.0.1) because it does not "
                   "match NETWORK_INTERFACE=eth*, 10.*."));
  EXPECT_TRUE(
      log.has_line("Ignoring network interface eth9 (not an address) because it does "
                   "not have a useable IP address."));
  EXPECT_TRUE(
      log.has_line("NETWORK_INTERFACE=eth*, 10.* matches ETH0 192.168.1.9, wlan0 "
                   "10.0.0.7, choosing IP 192.168.1.9"));
}

TEST(NetworkInterfaceToIp, LiteralsAndFailures) {
  AddressWorld world;
  world.add_interface("eth0", "10.1.2.3", true);
  LogCapture log;
  Choice c;
  // A marker to show that an IPv4 literal writes the IPv4 and best outputs and leaves the IPv6 one
  // alone.
  c.ipv6 = "kept";
  ASSERT_TRUE(network_interface_to_ip("NETWORK_INTERFACE", "10.9.9.9", c.ipv4, c.ipv6, c.best));
  EXPECT_EQ(c.ipv4, "10.9.9.9");  // the machine need not have it
  EXPECT_EQ(c.ipv6, "kept");
  EXPECT_EQ(c.best, "10.9.9.9");
  EXPECT_TRUE(log.has_line("NETWORK_INTERFACE=10.9.9.9, so choosing IP 10.9.9.9"));
  // A literal address is taken as it stands, without asking for the list of interfaces.
  EXPECT_EQ(AddressWorld::device_queries(), 0);
  EXPECT_FALSE(choose("wlan*").ok);
  EXPECT_TRUE(log.has_line("Failed to convert NETWORK_INTERFACE=wlan* to an IP address."));
  // ENABLE_IPV4 false asks for IPv6 interfaces only.
  world.set("ENABLE_IPV4", "false");
  // eth0 has nothing but an IPv4 address, so no candidate remains even though the pattern matches
  // everything.
  EXPECT_FALSE(choose("*").ok);
}

// Each kind of conflict has its own code. Giving NETWORK_INTERFACE a literal leaves one family
// found, which is how the cases reach "required but missing" (3 and 5) and "disabled but found" (7
// and 8). With it unset, eth0 provides both families, so "true" for both passes. The last passing
// cases also show that "AUTO" is accepted in any case.
TEST(InitNetworkInterfaces, ProtocolSettingsAgainstTheAddresses) {
  const struct {
    const char* ipv4;
    const char* ipv6;
    const char* interface;
    int code;  // 0: passes
    const char* message;
  } cases[] = {
      {"false", "false", nullptr, 1, "ENABLE_IPV4 and ENABLE_IPV6 are both false."},
      {nullptr, nullptr, "nomatch*", 2,
       "Failed to determine my IP address using NETWORK_INTERFACE=nomatch*"},
      {"true", nullptr, "2001:db8::5", 3,
       "ENABLE_IPV4 is TRUE, but no IPv4 address was detected.  Ensure that your "
       "NETWORK_INTERFACE parameter is not set to an IPv6 address."},
      {"maybe", nullptr, nullptr, 4, "ENABLE_IPV4 is 'maybe', must be 'true', 'false', or 'auto'."},
      {nullptr, "true", "10.0.0.5", 5,
       "ENABLE_IPV6 is TRUE, but no IPv6 address was detected.  Ensure that your "
       "NETWORK_INTERFACE parameter is not set to an IPv4 address."},
      {nullptr, "sometimes", nullptr, 6,
       "ENABLE_IPV6 is 'sometimes', must be 'true', 'false', or 'auto'."},
      {"false", nullptr, "10.0.0.5", 7,
       "ENABLE_IPV4 is false, yet we found an IPv4 address.  Ensure that NETWORK_INTERFACE is "
       "set appropriately."},
      {nullptr, "false", "2001:db8::5", 8,
       "ENABLE_IPV6 is false, yet we found an IPv6 address.  Ensure that NETWORK_INTERFACE is "
       "set appropriately."},
      {"AUTO", "Auto", nullptr, 0, ""},
      {"true", "true", nullptr, 0, ""},
      {nullptr, nullptr, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    world.add_interface("eth0", "10.0.0.5", true);
    world.add_interface("eth0", "2001:db8::5", true);
    if (c.ipv4) world.set("ENABLE_IPV4", c.ipv4);
    if (c.ipv6) world.set("ENABLE_IPV6", c.ipv6);
    if (c.interface) world.set("NETWORK_INTERFACE", c.interface);
    ErrorStack errors;
    EXPECT_EQ(init_network_interfaces(&errors), c.code == 0) << c.message;
    // An empty stack reports code 0 and an empty message, so the passing cases go through the same
    // two checks as the failing ones.
    EXPECT_EQ(errors.codeAt(0), c.code) << c.message;
    EXPECT_STREQ(errors.messageAt(0), c.message);
    if (c.code != 0) {
      EXPECT_STREQ(errors.subsystemAt(0), "init_network_interfaces");
      EXPECT_EQ(errors.codeAt(1), 0) << "one entry only";
    }
  }
}

struct Identity {
  std::string name, fqdn, primary, ipv4, ipv6;
};

// The first accessor builds the identity and the others read it. Members of a braced list are
// evaluated from left to right, so local_host_name() is the call that triggers the work.
Identity identity() {
  return {local_host_name().c_str(), local_host_fqdn().c_str(),
          text_of(local_host_address(ADDRESS_PROTOCOL_PRIMARY)),
          text_of(local_host_address(ADDRESS_PROTOCOL_IPV4)),
          text_of(local_host_address(ADDRESS_PROTOCOL_IPV6))};
}

TEST(LocalHostIdentity, NamesFromTheSettings) {
  const struct {
    const char* hostname;
    const char* domain;
    const char* no_dns;
    const char* interface;
    const char* name;
    const char* fqdn;
  } cases[] = {
      {"node7.example.org", nullptr, nullptr, "10.1.2.3", "node7", "node7.example.org"},
      {"node7", "example.org", nullptr, "10.1.2.3", "node7", "node7.example.org"},
      {"node7", ".example.org", nullptr, "10.1.2.3", "node7", "node7.example.org"},
      {"node7", nullptr, nullptr, "10.1.2.3", "node7", "node7"},
      {nullptr, "example.org", "true", "10.0.0.5", "10-0-0-5", "10-0-0-5.example.org"},
      {"node7.example.org", "example.org", "true", "10.0.0.5", "node7", "node7.example.org"},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    if (c.hostname) world.set("NETWORK_HOSTNAME", c.hostname);
    if (c.domain) world.set("DEFAULT_DOMAIN_NAME", c.domain);
    if (c.no_dns) world.set("NO_DNS", c.no_dns);
    world.set("NETWORK_INTERFACE", c.interface);
    const Identity id = identity();
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.fqdn, c.fqdn);
    EXPECT_EQ(id.primary, c.interface);
    EXPECT_EQ(world.script.forward_calls, 0u) << "no lookup with NETWORK_HOSTNAME or NO_DNS";
  }
}

// Without NETWORK_HOSTNAME the machine name is looked up, and its canonical name supplies both the
// full name and, up to the first dot, the short one.
TEST(LocalHostIdentity, TheMachineNameIsLookedUpForItsCanonicalName) {
  AddressWorld world;
  world.script.machine_name = "node7";
  world.answer("node7", {"10.0.0.5"}, "node7.cluster.org");
  world.add_interface("eth0", "10.0.0.5", true);
  LogCapture log;
  EXPECT_EQ(identity().fqdn, "node7.cluster.org");
  EXPECT_EQ(identity().name, "node7");
  EXPECT_EQ(identity().primary, "10.0.0.5");
  EXPECT_TRUE(log.has_line("hostname: node7.cluster.org"));
  EXPECT_TRUE(
      log.has_line("I am: hostname: node7, fully qualified doman name: node7.cluster.org, "
                   "IP: 10.0.0.5, IPv4: 10.0.0.5, IPv6: "));
  // Fifteen accessor calls have been made by now, and one lookup served them all.
  EXPECT_EQ(world.script.forward_calls, 1u) << "initialised once";
}

// EAI_NONAME is treated as final: one attempt, a log line, and then the bare machine name
// completed with the default domain. A failed lookup therefore still yields a usable identity.
TEST(LocalHostIdentity, AnUnrecoverableLookupKeepsTheMachineName) {
  AddressWorld world;
  world.script.machine_name = "node7";
  world.fail("node7", EAI_NONAME);
  world.set("DEFAULT_DOMAIN_NAME", "example.org");
  world.set("NETWORK_INTERFACE", "10.0.0.5");
  LogCapture log;
  EXPECT_EQ(identity().fqdn, "node7.example.org");
  EXPECT_TRUE(log.has_line(std::string("init_local_hostname_impl: ipv6_getaddrinfo() could not "
                                       "look up 'node7': ") +
                           gai_strerror(EAI_NONAME) + " (" + std::to_string(EAI_NONAME) +
                           ").  Error is not recoverable; giving up.  Problems are likely."));
  // A second call here would mean that a final error was being retried.
  EXPECT_EQ(world.script.forward_calls, 1u);
}

TEST(LocalHostIdentity, NoHostNameLeavesTheIdentityToBeTriedAgain) {
  AddressWorld world;
  // 64 characters need 65 bytes with the terminator, one more than the buffer holds.
  world.script.machine_name = std::string(64, 'n');  // does not fit the 64-byte buffer
  world.set("NETWORK_INTERFACE", "10.0.0.5");
  LogCapture log;
  EXPECT_EQ(identity().name, "");
  EXPECT_TRUE(
      log.has_line("quarlo_gethostname() failed. Cannot initialize local hostname, ip "
                   "address, FQDN."));
  EXPECT_TRUE(log.has_line("Something went wrong identifying my hostname and IP address."));
  world.script.machine_name = "node7";
  // The failed attempt was not recorded as done, so this accessor call starts the initialisation
  // again and picks up the new machine name.
  EXPECT_EQ(identity().name, "node7");
}

TEST(LocalHostIdentity, AddressesByProtocol) {
  AddressWorld world;
  world.set("NETWORK_HOSTNAME", "node7");
  world.add_interface("eth0", "10.0.0.5", true);
  world.add_interface("eth0", "fd00::5", true);
  world.add_interface("eth1", "8.8.4.4", true);
  const Identity id = identity();
  EXPECT_EQ(id.primary, "8.8.4.4");
  EXPECT_EQ(id.ipv4, "8.8.4.4");
  EXPECT_EQ(id.ipv6, "fd00::5");

  // No IPv6 address found: the IPv6 answer is the primary address.
  AddressWorld v4_only;
  v4_only.set("NETWORK_HOSTNAME", "node7");
  v4_only.add_interface("eth0", "10.0.0.5", true);
  EXPECT_EQ(identity().ipv6, "10.0.0.5");

  // Nothing matches: no address, and the line that says so.
  AddressWorld none;
  none.set("NETWORK_HOSTNAME", "node7");
  none.set("NETWORK_INTERFACE", "wlan*");
  LogCapture log;
  EXPECT_EQ(identity().primary, "");
  EXPECT_TRUE(
      log.has_line("Unable to identify IP address from interfaces.  None match "
                   "NETWORK_INTERFACE=wlan*. Problems are likely."));
}

// Goes from IPv6 to IPv4 and back to check that values left by one family do not disturb the next.
// The addresses are compared as quarlo_sockaddr values and not through their texts.
TEST(LocalHostIdentity, ReinitialisingAcrossFamiliesLeavesCleanValues) {
  AddressWorld world;
  world.set("NETWORK_HOSTNAME", "node7");
  world.set("NETWORK_INTERFACE", "2001:db8::5");
  init_local_host_identity();
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_PRIMARY) == address_of("2001:db8::5"));
  world.set("NETWORK_INTERFACE", "10.0.0.5");
  // The accessors would go on serving the stored identity; a changed setting takes effect once
  // this is called.
  init_local_host_identity();
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_PRIMARY) == address_of("10.0.0.5"));
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_IPV4) == address_of("10.0.0.5"));
  // The IPv6 address found before stays.
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_IPV6) == address_of("2001:db8::5"));

  // The same through the interfaces.
  world.set("NETWORK_INTERFACE", "*");
  world.add_interface("eth0", "2001:db8::7", true);
  init_local_host_identity();
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_PRIMARY) == address_of("2001:db8::7"));
  // The IPv6 interface has to go first, so that the new IPv4 address is the one candidate for the
  // pattern.
  AddressWorld::interfaces().clear();
  world.add_interface("eth0", "10.0.0.7", true);
  init_local_host_identity();
  EXPECT_TRUE(local_host_address(ADDRESS_PROTOCOL_PRIMARY) == address_of("10.0.0.7"));
}

// Sources are tried in the order NETWORK_INTERFACE, COLLECTOR_HOST, machine name, and the address
// found is turned into a synthetic name. The first source that is set decides alone: with "wlan*"
// or an unknown collector the call fails, although the machine name would resolve to 10.0.0.8.
TEST(QuarloGethostname, NoDnsNamesFromTheInterfaceTheCollectorOrTheMachine) {
  const struct {
    const char* interface;  // "" : set empty, so unset
    const char* collector;
    const char* expected;  // "" : fails
  } cases[] = {
      {"eth0", nullptr, "10-0-0-5.example.org"},
      {"10.0.0.9", nullptr, "10-0-0-9.example.org"},
      {"", "127.0.0.1:9618", "127-0-0-1.example.org"},
      {"", "127-0-0-1.example.org", "127-0-0-1.example.org"},
      {"", nullptr, "10-0-0-8.example.org"},
      {"wlan*", nullptr, ""},
      {"", "unknown.example.org", ""},
  };
  for (const auto& c : cases) {
    AddressWorld world;
    world.set("NO_DNS", "true");
    world.set("DEFAULT_DOMAIN_NAME", "example.org");
    world.add_interface("eth0", "10.0.0.5", true);
    world.script.machine_name = "node7";
    // An address of its own for the machine name shows which source was used: 10-0-0-8 can come
    // from here alone.
    world.answer("node7", {"10.0.0.8"});
    quarlo::config_put_knob("NETWORK_INTERFACE", c.interface);
    if (c.collector) world.set("COLLECTOR_HOST", c.collector);
    char buffer[64] = "untouched";
    const int result = quarlo_gethostname(buffer, sizeof buffer);
    // The two-operand ?: is a GNU extension that yields the collector, or an empty string where
    // the pointer is null.
    EXPECT_EQ(result, *c.expected ? 0 : -1) << c.interface << " " << (c.collector ?: "");
    if (*c.expected) {
      EXPECT_STREQ(buffer, c.expected);
    }
  }
}

TEST(QuarloGethostname, NoDnsFailureLines) {
  AddressWorld world;
  world.set("NO_DNS", "true");
  world.set("DEFAULT_DOMAIN_NAME", "example.org");
  // With the interface setting empty, the collector is the next source, which is the path whose
  // log lines are checked here.
  quarlo::config_put_knob("NETWORK_INTERFACE", "");
  world.set("COLLECTOR_HOST", "collector.example.org:9618");
  LogCapture log;
  char buffer[64];
  EXPECT_EQ(quarlo_gethostname(buffer, sizeof buffer), -1);
  EXPECT_TRUE(
      log.has_line("NO_DNS: Using COLLECTOR_HOST='collector.example.org:9618' to "
                   "determine hostname"));
  // The port has been cut off by this point: the first line quotes the setting whole, this one
  // just the host.
  EXPECT_TRUE(
      log.has_line("NO_DNS: Failed to get IP address of collector host "
                   "'collector.example.org'"));
  // A name that does not fit the caller's buffer fails.
  quarlo::config_put_knob("NETWORK_INTERFACE", "10.0.0.5");
  // "10-0-0-5.example.org" has 20 characters and needs 21 bytes with its terminator, so it fits
  // the 64-byte buffer but not this one. The next call, with the same settings and the larger
  // buffer, shows that size alone made the difference.
  char small[10];
  EXPECT_EQ(quarlo_gethostname(small, sizeof small), -1);
  EXPECT_EQ(quarlo_gethostname(buffer, sizeof buffer), 0);
  // Without a domain the synthetic name is empty: a failure, not a name "".
  quarlo::config_put_knob("DEFAULT_DOMAIN_NAME", "");
  EXPECT_EQ(quarlo_gethostname(buffer, sizeof buffer), -1);
}

}  // namespace
}  // namespace quarlo
