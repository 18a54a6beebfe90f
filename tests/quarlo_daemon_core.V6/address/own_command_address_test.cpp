// The daemon's own contact address, built from real command sockets on the
// loopback addresses; names resolve through the scripted resolver only.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/quarlo_daemon_core.V6/command_sockets/command_socket_world.h"
#include "tests/support/death_text.h"
#include "tests/support/test_accounts.h"

namespace {

using quarlo::DaemonCore;
using quarlo::Sinful;
using quarlo_test::CommandSocketWorld;

// Opens real command sockets under different network settings and compares the public and private
// contact addresses the core builds from them. The tests do not choose the port, so command_port
// reads it from the first command socket, which means SetupCommandSockets has to run first.
// Settings go into the world before the sockets are made, or afterwards where a test is about
// reconfiguration. Two tests also look at the warning logged when the forwarding host cannot be
// resolved, and the last one at the exit when a socket has no address.
int command_port(DaemonCore& core) {
  return core.commandSockets().front().tcpSocket()->local_port();
}

// getParam gives null for an absent parameter, and a std::string must not be built from null;
// "(none)" also lets tables expect absence.
std::string param_or_none(const Sinful& s, const char* key) {
  const char* value = s.getParam(key);
  return value ? value : "(none)";
}

TEST(OwnCommandAddress, AddressListOrderUdpAndForwarding) {
  struct Case {
    const char* name;
    bool ipv6;
    const char* ipv4_first;
    bool udp;
    const char* forwarding_host;
    // With %d for the command port.
    const char* host;
    // Inside the list '+' separates addresses, '-' precedes the port, and the colons of an IPv6
    // address are written as '-' too: "[--1]-%d" is ::1 with its port.
    const char* addrs;
    bool no_udp;
    // The private form's list: the sockets' own addresses.
    const char* own_addrs;
  };
  const Case cases[] = {
      {"IPv6 first", true, "false", true, nullptr, "127.0.0.1", "[--1]-%d+127.0.0.1-%d", false,
       "[--1]-%d+127.0.0.1-%d"},
      {"IPv4 first", true, "true", true, nullptr, "127.0.0.1", "127.0.0.1-%d+[--1]-%d", false,
       "127.0.0.1-%d+[--1]-%d"},
      {"no UDP socket", false, "true", false, nullptr, "127.0.0.1", "127.0.0.1-%d", true,
       "127.0.0.1-%d"},
      {"forwarding host", true, "true", true, "192.0.2.1", "192.0.2.1", "192.0.2.1-%d+[--1]-%d",
       true, "127.0.0.1-%d+[--1]-%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (quarlo_test::lacks_ipv6_for(c.ipv6, c.name)) continue;
    CommandSocketWorld world(c.ipv6);
    world.set("ADVERTISE_IPV4_FIRST", c.ipv4_first);
    if (!c.udp) world.set("WANT_UDP_COMMAND_SOCKET", "false");
    if (c.forwarding_host) world.set("TCP_FORWARDING_HOST", c.forwarding_host);
    DaemonCore core;
    core.SetupCommandSockets(-1);
    const int port = command_port(core);
    char addrs[128];
    // Rows with one address hold a single %d; printf ignores the surplus argument, so the same
    // call serves both kinds of row.
    std::snprintf(addrs, sizeof(addrs), c.addrs, port, port);
    char own_addrs[128];
    std::snprintf(own_addrs, sizeof(own_addrs), c.own_addrs, port, port);

    const char* address = core.publicCommandAddress();
    ASSERT_NE(nullptr, address);
    const Sinful s(address);
    ASSERT_TRUE(s.valid()) << address;
    EXPECT_STREQ(c.host, s.hostText());
    EXPECT_EQ(port, s.portValue());
    EXPECT_EQ(addrs, param_or_none(s, "addrs"));
    EXPECT_EQ(c.no_udp, s.noUdpFlag());
    // "addrs" is one parameter and the no-UDP mark a second, so the bool adds 1: the total is 1 or
    // 2, and a stray parameter would show.
    EXPECT_EQ(1 + c.no_udp, s.paramCount());
    EXPECT_TRUE(
        world.log.has_line_containing(std::string("DaemonCore: command socket at ") + address));

    // The private form: the sockets' own addresses, nothing but "addrs".
    const Sinful priv(core.privateCommandAddress());
    EXPECT_EQ(1, priv.paramCount());
    EXPECT_STREQ(c.forwarding_host ? c.forwarding_host : "127.0.0.1", priv.hostText());
    EXPECT_EQ(own_addrs, param_or_none(priv, "addrs"));
  }
}

TEST(OwnCommandAddress, PrivateNetworkOnlyWhenThePrivateTextDiffers) {
  struct Case {
    const char* name;
    const char* forwarding_host;
    bool private_parts;
  };
  const Case cases[] = {
      {"private text equal to the public one", nullptr, false},
      {"public text of a forwarding host", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandSocketWorld world(false);
    world.set("PRIVATE_NETWORK_INTERFACE", "lo");
    world.set("PRIVATE_NETWORK_NAME", "inner.example");
    if (c.forwarding_host) world.set("TCP_FORWARDING_HOST", c.forwarding_host);
    DaemonCore core;
    core.SetupCommandSockets(-1);
    const std::string port = std::to_string(command_port(core));

    const Sinful pub(core.publicCommandAddress());
    // PrivAddr holds the bare host and port, whereas privateCommandAddress, checked below, also
    // has its "addrs" list.
    EXPECT_EQ(c.private_parts ? "<127.0.0.1:" + port + ">" : "(none)",
              param_or_none(pub, "PrivAddr"));
    EXPECT_EQ(c.private_parts ? "inner.example" : "(none)", param_or_none(pub, "PrivNet"));
    // The name itself is known to the core in both cases, even when the public address does not
    // mention it.
    EXPECT_STREQ("inner.example", core.privateNetworkName());
    EXPECT_EQ("<127.0.0.1:" + port + "?addrs=127.0.0.1-" + port + ">",
              std::string(core.privateCommandAddress()));
  }
}

TEST(OwnCommandAddress, RebuiltAfterContactInfoChangedAndAnsweredToTheLowerLayers) {
  CommandSocketWorld world(false);
  DaemonCore core;
  // dc_own_command_address answers from the global core, so the pointer must be set before the
  // first question.
  quarlo::daemonCore = &core;
  EXPECT_EQ(nullptr, quarlo::dc_own_command_address());
  core.setOwnCommandAddress("<127.0.0.1:9>");
  EXPECT_STREQ("<127.0.0.1:9>", quarlo::dc_own_command_address());

  // Real sockets replace the address set by hand above; from here both ways of asking give the
  // same text.
  core.SetupCommandSockets(-1);
  const std::string port = std::to_string(command_port(core));
  const std::string before = core.publicCommandAddress();
  EXPECT_EQ(before, quarlo::dc_own_command_address());
  // -1 asks for the daemon's own address. Other numbers are looked up as process ids, so 4242
  // gives null here and gets an address only once its entry is inserted below.
  EXPECT_EQ(before, core.InfoCommandAddress(-1));
  EXPECT_EQ(nullptr, core.InfoCommandAddress(-2));
  EXPECT_EQ(nullptr, core.InfoCommandAddress(4242));
  // The TCP and the UDP command socket.
  ASSERT_EQ(2u, core.ownCommandAddressList().size());
  EXPECT_STREQ(("<127.0.0.1:" + port + ">").c_str(),
               core.ownCommandAddressList().back().sinfulText());
  // One text for each socket: TCP and UDP share the port, so the two entries are equal.
  EXPECT_EQ(std::vector<std::string>(2, "<127.0.0.1:" + port + ">"), core.refreshDNS());

  // A change of settings shows only after the announcement.
  world.set("TCP_FORWARDING_HOST", "192.0.2.1");
  // The address is kept once built, so the new setting must not show until ContactInfoChanged has
  // it built again.
  EXPECT_EQ(before, core.publicCommandAddress());
  core.ContactInfoChanged();
  const Sinful after(core.publicCommandAddress());
  EXPECT_STREQ("192.0.2.1", after.hostText());
  EXPECT_EQ("192.0.2.1-" + port, param_or_none(after, "addrs"));
  EXPECT_STREQ(("<192.0.2.1:" + port + ">").c_str(),
               core.ownCommandAddressList().front().sinfulText());

  // A child's recorded address.
  auto* child = new quarlo::PidEntry;
  child->pid = 4242;
  child->sinful_string = "<127.0.0.1:4242>";
  core.insertPidEntry(child);
  EXPECT_STREQ("<127.0.0.1:4242>", core.InfoCommandAddress(4242));
  // As core is about to go out of scope, the global pointer must not outlive it.
  quarlo::daemonCore = nullptr;
}

TEST(OwnCommandAddress, UnresolvableForwardingHostAtReconfigurationKeepsTheLocalAddress) {
  CommandSocketWorld world(false);
  world.addresses.fail("nowhere.example", EAI_NONAME);
  DaemonCore core;
  core.SetupCommandSockets(-1);
  const std::string port = std::to_string(command_port(core));

  // The bad name is set only after the sockets exist, so the failed lookup happens during the
  // reload, when a usable local address is at hand.
  world.set("TCP_FORWARDING_HOST", "nowhere.example");
  core.reloadConfig();
  const char* address = core.publicCommandAddress();
  ASSERT_NE(nullptr, address);
  const Sinful s(address);
  EXPECT_STREQ("127.0.0.1", s.hostText());
  EXPECT_EQ("127.0.0.1-" + port, param_or_none(s, "addrs"));
  EXPECT_TRUE(world.log.has_line_containing(
      "Failed to resolve address of TCP_FORWARDING_HOST=nowhere.example"));
  // The address list falls back as well, not just the public text.
  EXPECT_STREQ(("<127.0.0.1:" + port + ">").c_str(),
               core.ownCommandAddressList().front().sinfulText());
}

// The same with the host's own resolver, inside the accounts helper's
// namespace whose /etc answers names from files only.
TEST(OwnCommandAddress, UnresolvableForwardingHostWithTheHostResolver) {
  std::string why_not;
  if (!quarlo_test::TestAccounts::enter(&why_not)) GTEST_SKIP() << why_not;
  CommandSocketWorld world(false);
  // A null script takes the scripted resolver away again. It has to follow the world, whose
  // scripted answers would otherwise be used instead of the host's resolver.
  quarlo_platform::install_resolver_script(nullptr);
  DaemonCore core;
  core.SetupCommandSockets(-1);
  // Names under .invalid are reserved never to resolve, so the failure does not depend on the
  // host's network.
  world.set("TCP_FORWARDING_HOST", "no-such-host.invalid");
  core.reloadConfig();
  const Sinful s(core.publicCommandAddress());
  EXPECT_STREQ("127.0.0.1", s.hostText());
  EXPECT_TRUE(world.log.has_line_containing(
      "Failed to resolve address of TCP_FORWARDING_HOST=no-such-host.invalid"));
}

// Everything is built inside the statement because EXPECT_EXIT runs it in a child process, which
// is the one that ends. The unbound socket is accepted by AddCommandSocket; only building the
// public address finds that it has none and exits with code 4.
TEST(OwnCommandAddressDeathTest, CommandSocketWithoutAnAddress) {
  EXPECT_EXIT(
      {
        quarlo_test::AddressWorld world;
        world.set("NETWORK_INTERFACE", "127.0.0.1");
        world.set("IPV4_ADDRESS", "127.0.0.1");
        DaemonCore core;
        quarlo::ReliSock unbound;
        core.AddCommandSocket(&unbound, nullptr);
        core.publicCommandAddress();
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Failed to get public address of command socket!"));
}

}  // namespace
