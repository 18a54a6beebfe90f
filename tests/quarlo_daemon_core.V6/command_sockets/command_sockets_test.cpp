/*
 * Checks how a daemon core opens, registers and serves its command sockets, with real sockets on
 * the loopback addresses. Most tests build a world of settings first, then a core, run
 * SetupCommandSockets, and compare three views: the core's own pairs and counts, the captured log,
 * and what the host reports through ss or getsockopt. Settings have to be in place before the
 * setup that reads them. Helpers find free ports, hold ports against the daemon, and find
 * descriptors the core does not hand out.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/quarlo_daemon_core.V6/command_sockets/command_socket_world.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/support/death_text.h"

namespace {

using quarlo::DaemonCore;
using quarlo_test::bound_port;
using quarlo_test::CommandSocketWorld;
using quarlo_test::ss_local_addresses;

// A host socket of the test's own, closed with the object.
struct HostSocket {
  // A failed socket() leaves fd at -1; hold() then returns false at bind, and the destructor skips
  // the close.
  HostSocket(int family, int type) : fd(::socket(family, type, 0)) {}
  ~HostSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Binds the loopback address of the family to port; listens when TCP.
  bool hold(int port) {
    // Large enough for an address of either family. The family is read back from the socket, so
    // hold() needs only the port.
    sockaddr_storage storage{};
    socklen_t length;
    int family = 0;
    socklen_t family_length = sizeof(family);
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &family_length);
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return false;
    int type = 0;
    socklen_t type_length = sizeof(type);
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length);
    // A datagram socket is done once bound. A stream socket must listen as well, so that it holds
    // the port as a running server would.
    return type != SOCK_STREAM || ::listen(fd, 4) == 0;
  }
  // Open to the tests, so that one can set options on the socket before hold() binds it.
  int fd;
};

// count consecutive ports below the host's ephemeral range that are free
// for TCP and UDP on both loopback addresses (ipv6: when wanted).
int free_ports(int count, bool ipv6) {
  // The process id spreads the starting point, so test processes running side by side tend to
  // probe different ports. Process 1000 starts at 20000 + 37000 % 9000 = 21000; with a count of 3
  // the next tries are 21004 and 21008.
  for (int base = 20000 + (::getpid() * 37) % 9000; base < 31000; base += count + 1) {
    bool free = true;
    for (int port = base; port < base + count && free; ++port) {
      for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !ipv6) continue;
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
          // The probe closes at the end of each round, so a port is released again right after its
          // test. Nothing reserves the returned range: the caller has to bind it soon.
          HostSocket probe(family, type);
          free = free && probe.hold(port);
        }
      }
    }
    if (free) return base;
  }
  // No range was free; callers assert a result above 0 before they use it.
  return -1;
}

std::string listening_line(const std::string& address, bool udp) {
  return "Daemoncore: Listening at " + address + " on TCP (ReliSock)" +
         (udp ? " and UDP (SafeSock)." : ".");
}

// Every socket of a pair reports the one port.
int pair_port(const DaemonCore::SockPair& pair) {
  const int port = bound_port(*pair.tcpSocket());
  // A pair without a UDP socket is valid and answers with its TCP port alone. A mismatch is
  // recorded as a failure of the calling test, which still goes on with the TCP port.
  if (pair.udpSocket()) {
    EXPECT_EQ(port, bound_port(*pair.udpSocket()));
  }
  return port;
}

TEST(CommandSockets, SetupBindsTcpAndUdpOnOnePortPerFamily) {
  struct Case {
    const char* name;
    bool ipv6;
    bool ipv4;
    bool udp;
  };
  const Case cases[] = {
      {"IPv4 and IPv6", true, true, true},
      {"without a UDP command socket", false, true, false},
      {"IPv6 alone", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (quarlo_test::lacks_ipv6_for(c.ipv6, c.name)) continue;
    CommandSocketWorld world(c.ipv6);
    if (!c.udp) world.set("WANT_UDP_COMMAND_SOCKET", "false");
    if (!c.ipv4) world.set("ENABLE_IPV4", "false");
    DaemonCore core;
    // With -1 the test names no port, so the number is read back from the first pair and every
    // other socket is measured against it.
    core.SetupCommandSockets(-1);

    const auto& pairs = core.commandSockets();
    // The two flags add up as integers: both families give 2 pairs, one family gives 1.
    ASSERT_EQ(static_cast<size_t>(c.ipv4 + c.ipv6), pairs.size());
    const int port = pair_port(pairs.front());
    ASSERT_GT(port, 0);
    std::vector<std::string> expected_ss;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(port, pair_port(pairs[i]));
      EXPECT_EQ(c.udp, pairs[i].udpSocket() != nullptr);
      // The IPv4 pair comes first when both families are on, so IPv6 is at index 1, or at index 0
      // when it is alone.
      const bool v6 = !c.ipv4 || i == 1;
      const std::string address =
          std::string(v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port);
      expected_ss.push_back(address);
      EXPECT_TRUE(world.log.has_line_containing(listening_line("<" + address + ">", c.udp)));
    }
    EXPECT_EQ(c.udp ? 0 : static_cast<int>(pairs.size()),
              world.log.count_containing("DaemonCore: UDP Command socket not created."));
    EXPECT_EQ(c.udp ? static_cast<int>(pairs.size()) : 0, world.log.count_containing(" and UDP"));
    // Each pair registers one socket for TCP and one more for UDP: two families with UDP make 4,
    // IPv4 without UDP makes 1.
    EXPECT_EQ(static_cast<int>(pairs.size()) * (c.udp ? 2 : 1), core.registeredSocketCount());

    // The host agrees: listeners and datagram sockets on that port alone.
    std::vector<std::string> sorted = expected_ss;
    // ss_local_addresses passes its lines through sort, so the expected ones need an order too
    // before they are joined and compared as one text.
    std::sort(sorted.begin(), sorted.end());
    std::string want;
    for (const std::string& address : sorted) want += address + "\n";
    EXPECT_EQ(want, ss_local_addresses("tcp", port));
    EXPECT_EQ(c.udp ? want : "", ss_local_addresses("udp", port));
  }
}

TEST(CommandSockets, NoCommandPortMakesNothingAndTheCommonCommandsComeOnce) {
  CommandSocketWorld world(false);
  DaemonCore idle;
  // The next check compares the whole log, so lines written before the setup must be gone.
  world.log.clear();
  idle.SetupCommandSockets(0);
  EXPECT_EQ(std::vector<std::string>{"DaemonCore: No command port requested."}, world.log.lines());
  EXPECT_EQ(0, idle.registeredSocketCount());
  EXPECT_TRUE(idle.commandSockets().empty());
  EXPECT_EQ(0, idle.commandCount());
  EXPECT_EQ(nullptr, idle.publicCommandAddress());

  DaemonCore first;
  first.SetupCommandSockets(-1);
  // The setup of idle with port 0 did not use up the registration: this core still gets both
  // common commands, and the one after it gets none.
  EXPECT_EQ(2, first.commandCount());
  EXPECT_NE(std::string::npos, first.commandsForPermission(quarlo::DAEMON, false).find("60000"));
  EXPECT_NE(std::string::npos, first.commandsForPermission(quarlo::DAEMON, false).find("60008"));
  DaemonCore second;
  second.SetupCommandSockets(-1);
  EXPECT_EQ(0, second.commandCount());
  // A second run on the same core registers nothing twice.
  const int registered = first.registeredSocketCount();
  first.SetupCommandSockets(-1);
  EXPECT_EQ(registered, first.registeredSocketCount());
  EXPECT_EQ(1u, first.commandSockets().size());
}

TEST(CommandSockets, WellKnownPortsBindOverTimeWaitAndStayExclusive) {
  CommandSocketWorld world(false);
  const int port = free_ports(1, false);
  ASSERT_GT(port, 0);
  {
    // The inner scope ends this core and its sockets before the restarted one asks for the same
    // port.
    DaemonCore first;
    first.SetupCommandSockets(port);
    ASSERT_EQ(port, pair_port(first.commandSockets().front()));
    // The daemon closes its end first: the connection waits in TIME_WAIT
    // on the command port.
    quarlo::ReliSock client;
    client.set_timeout_raw(5);
    ASSERT_TRUE(
        client.connect(("<127.0.0.1:" + std::to_string(port) + ">").c_str(), 0, false, nullptr));
    first.commandSockets().front().tcpSocket()->set_timeout_raw(5);
    std::unique_ptr<quarlo::ReliSock> accepted(
        first.commandSockets().front().tcpSocket()->accept());
    ASSERT_TRUE(accepted);
    // The order of the two closes matters: in TCP the end that closes first is the one that stays
    // in TIME_WAIT.
    accepted->close_socket();
    client.close_socket();
  }
  // Filtering on the source port finds only the daemon's end. A client end in TIME_WAIT would have
  // this port as its destination and not be listed.
  const std::string waiting = [&] {
    std::string out;
    const std::string command = "ss -Htan state time-wait 'sport = :" + std::to_string(port) + "'";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }();
  // Without a waiting connection the restart below would bind an idle port and prove nothing.
  EXPECT_FALSE(waiting.empty()) << "no connection in TIME_WAIT on the port";

  DaemonCore restarted;
  restarted.SetupCommandSockets(port);
  ASSERT_EQ(1u, restarted.commandSockets().size());
  EXPECT_EQ(port, pair_port(restarted.commandSockets().front()));

  // A second daemon's UDP socket cannot share the port, even with the TCP
  // listener gone.
  restarted.commandSockets().front().tcpSocket()->close_socket();
  DaemonCore::SockPair second;
  EXPECT_FALSE(
      quarlo::InitCommandSocket(quarlo::ADDRESS_PROTOCOL_IPV4, port, port, second, true, false));
  // The line names the UDP port, which tells this refusal from one on the TCP side.
  EXPECT_TRUE(world.log.has_line_containing("Failed to bind to UDP command port " +
                                            std::to_string(port) + "."));

  // A well-known TCP port with a dynamic UDP port is refused before any
  // socket is made.
  DaemonCore::SockPair refused;
  EXPECT_FALSE(
      quarlo::InitCommandSocket(quarlo::ADDRESS_PROTOCOL_IPV4, port + 1, -1, refused, true, true));
  EXPECT_TRUE(world.log.has_line_containing(
      "If TCP port is well-known, then UDP port must also be well-known."));
  EXPECT_EQ(nullptr, refused.tcpSocket());
  EXPECT_EQ(nullptr, refused.udpSocket());
}

TEST(CommandSocketsDeathTest, FatalSetups) {
  const int port = free_ports(1, false);
  ASSERT_GT(port, 0);
  // Held by the parent process for the whole test, so the port is taken when the child tries it.
  HostSocket holder(AF_INET, SOCK_STREAM);
  const int one = 1;
  ::setsockopt(holder.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_TRUE(holder.hold(port));
  // The text contains parentheses and a question mark, which a regular expression would read as
  // operators, so it is quoted before the match.
  const std::string held = "Failed to listen(" + std::to_string(port) +
                           ") on TCP/IPv4 command socket. Does this computer have IPv4 support?";
  // The block runs in a child process: its settings and its exit do not touch this one. Both the
  // exit code 4 and the message have to match.
  EXPECT_EXIT(
      {
        quarlo_test::AddressWorld world;
        world.set("NETWORK_INTERFACE", "127.0.0.1");
        world.set("IPV4_ADDRESS", "127.0.0.1");
        world.set("ENABLE_IPV6", "false");
        world.set("USE_SHARED_PORT", "false");
        DaemonCore core;
        core.SetupCommandSockets(port);
      },
      testing::ExitedWithCode(4), quarlo_test::regex_quoted(held));
}

// USE_SHARED_PORT is true by default: the daemon gets an endpoint and no
// command socket; a reconfiguration that turns it off gives it ordinary
// command sockets at once.
TEST(CommandSockets, TheSharedPortByDefaultGivesAnEndpointInsteadOfSockets) {
  quarlo_test::PrivateStateRoot root;
  quarlo_test::AddressWorld world;
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  world.set("IPV4_ADDRESS", "127.0.0.1");
  world.set("ENABLE_IPV6", "false");
  // No file exists at this path, so there is no server record to take a public address from.
  world.set("SHARED_PORT_DAEMON_AD_FILE", (root.dir() / "absent").c_str());
  DaemonCore core;
  core.SetupCommandSockets(-1);
  ASSERT_NE(nullptr, core.sharedPortEndpoint());
  EXPECT_TRUE(core.commandSockets().empty());
  EXPECT_EQ(nullptr, core.publicCommandAddress());
  // Until the server's record is read the private form is the local one.
  EXPECT_STREQ(core.sharedPortEndpoint()->LocalAddress(), core.privateCommandAddress());

  world.set("USE_SHARED_PORT", "false");
  // This one call both drops the endpoint and opens the sockets; no second SetupCommandSockets is
  // needed.
  core.ConfigureSharedPortEndpoint(false);
  EXPECT_EQ(nullptr, core.sharedPortEndpoint());
  ASSERT_FALSE(core.commandSockets().empty());
  ASSERT_NE(nullptr, core.publicCommandAddress());
  // An address without a shared port id leads straight to the daemon's own socket.
  EXPECT_EQ(nullptr, quarlo::Sinful(core.publicCommandAddress()).getSharedPortID());
}

TEST(CommandSockets, IPv4AndIPv6MeetOnTheThirdPortOfTheRange) {
  if (!quarlo_test::host_has_ipv6_loopback()) GTEST_SKIP() << "the host has no ::1";
  CommandSocketWorld world(true);
  // With low at 21000, IPv6 is held on 21000 and 21001 while IPv4 stays free on all three ports,
  // so 21002 is the only one where both families can meet.
  const int low = free_ports(3, true);
  ASSERT_GT(low, 0);
  world.set("IN_LOWPORT", std::to_string(low).c_str());
  world.set("IN_HIGHPORT", std::to_string(low + 2).c_str());
  HostSocket held_first(AF_INET6, SOCK_STREAM);
  HostSocket held_second(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(held_first.hold(low));
  ASSERT_TRUE(held_second.hold(low + 1));

  // Where in the range the IPv4 side starts is left to chance: repeat until
  // it starts on a port whose IPv6 side is held and the retry shows.
  bool retried = false;
  for (int attempt = 0; attempt < 40 && !retried; ++attempt) {
    // Declared inside the loop so that the pairs close after each round; otherwise the next round
    // would find low + 2 taken.
    std::vector<DaemonCore::SockPair> pairs;
    ASSERT_TRUE(quarlo::CreateCommandSocketPairs(-1, -1, pairs, true, true));
    ASSERT_EQ(2u, pairs.size());
    // Every round has to end on the third port, whether or not it had to retry; the loop only goes
    // on until a retry has shown in the log.
    EXPECT_EQ(low + 2, pair_port(pairs[0]));
    EXPECT_EQ(low + 2, pair_port(pairs[1]));
    EXPECT_TRUE(pairs[1].tcpSocket()->local_address().is_ipv6());
    retried = world.log.has_line_containing(
        "Unable to acquire matching IPv6 port. Trying again up to 1000 times.");
  }
  EXPECT_TRUE(retried);
  EXPECT_TRUE(world.log.has_line_containing(
      "Successfully created IPv4 and IPv6 command sockets on the same port after "));
}

// The descriptor of the socket of a type bound to port in this process.
int own_socket_on(int port, int type) {
  // Starts after the three standard streams. A number that is closed or is no socket fails
  // getsockopt and is passed over.
  for (int fd = 3; fd < 1024; ++fd) {
    int found_type = 0;
    socklen_t length = sizeof(found_type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &found_type, &length) != 0) continue;
    quarlo::quarlo_sockaddr address;
    // The type is needed because TCP and UDP share one port number. An accepted connection has its
    // listener's type and local port too, so look the listener up before accepting from it.
    if (found_type == type && quarlo::sockaddr_getsockname(fd, address) == 0 &&
        address.port_number() == port) {
      return fd;
    }
  }
  return -1;
}

TEST(CommandSockets, SuperUserPairIsMadeOnceOnItsOwnPort) {
  CommandSocketWorld world(false);
  DaemonCore core;
  quarlo::ReliSock outsider;
  // Before any super-user pair exists, no socket counts as one.
  EXPECT_FALSE(core.IsSuperUserCommandSocket(&outsider));
  const std::string knob =
      std::string(quarlo::get_mySubSystem()->configName()) + "_SUPER_ADDRESS_FILE";
  // Naming an address file is what asks for the super-user pair. The directory does not exist, and
  // the pair is expected all the same.
  world.set(knob.c_str(), "/nonexistent/super_address");
  core.SetupCommandSockets(-1);

  const int super_port = core.superUserPort();
  const int command_port = pair_port(core.commandSockets().front());
  ASSERT_GT(super_port, 0);
  EXPECT_NE(command_port, super_port);
  EXPECT_EQ("127.0.0.1:" + std::to_string(super_port) + "\n",
            ss_local_addresses("tcp", super_port));
  EXPECT_EQ("127.0.0.1:" + std::to_string(super_port) + "\n",
            ss_local_addresses("udp", super_port));
  const int listener = own_socket_on(super_port, SOCK_STREAM);
  const int datagrams = own_socket_on(super_port, SOCK_DGRAM);
  ASSERT_GE(listener, 0);
  ASSERT_GE(datagrams, 0);
  // Close-on-exec keeps programs the daemon starts from inheriting these sockets and holding the
  // port.
  EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(datagrams, F_GETFD) & FD_CLOEXEC);
  // Two sockets of the command pair and two of the super-user pair.
  EXPECT_EQ(4, core.registeredSocketCount());

  // Only a connection that came in on the super-user port counts.
  quarlo::ReliSock client;
  client.set_timeout_raw(5);
  ASSERT_TRUE(client.connect(("<127.0.0.1:" + std::to_string(super_port) + ">").c_str(), 0, false,
                             nullptr));
  // Accepts on the raw descriptor, in place of the core, to get a connection whose local port is
  // the super-user port.
  const int accepted_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted_fd, 0);
  quarlo::ReliSock accepted;
  ASSERT_TRUE(accepted.assign_handle(accepted_fd));
  EXPECT_TRUE(core.IsSuperUserCommandSocket(&accepted));
  // The client has that port only as its peer; its own local port is another one.
  EXPECT_FALSE(core.IsSuperUserCommandSocket(&client));
  EXPECT_FALSE(core.IsSuperUserCommandSocket(core.commandSockets().front().tcpSocket().get()));
  EXPECT_FALSE(core.IsSuperUserCommandSocket(nullptr));

  // Made once: a second setup keeps the pair.
  core.SetupCommandSockets(-1);
  EXPECT_EQ(super_port, core.superUserPort());
  EXPECT_EQ(4, core.registeredSocketCount());
}

// Lives outside the test because the handler is a plain function with no data of its own; each
// round sets it back to 0.
int rival_calls = 0;
// Reads what the rival's peer sent; the stream stays registered.
int rival_handler(quarlo::Stream* stream) {
  // Counts the call, then reads the message to its end, so that the kept stream is not ready again
  // and the count stays at 1.
  ++rival_calls;
  int value = 0;
  stream->decode();
  stream->code(value);
  stream->end_of_message();
  return quarlo::DaemonCoreInterface::STREAM_KEPT;
}

// Whether fd becomes readable within five seconds.
bool readable_soon(int fd) {
  pollfd item{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1; both come out as false.
  return ::poll(&item, 1, 5000) == 1;
}

// A super-user command is served first: the cycle that finds one waiting
// serves only the super-user sockets, and another socket that was ready
// in the same wait is served in the next cycle.
TEST(CommandSockets, ASuperUserCommandIsServedAloneInItsCycle) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "a connection" : "a datagram");
    CommandSocketWorld world(false);
    DaemonCore core;
    // Set for this round only and cleared at its end, because the core is local to the loop body.
    quarlo::daemonCore = &core;
    const std::string knob =
        std::string(quarlo::get_mySubSystem()->configName()) + "_SUPER_ADDRESS_FILE";
    world.set(knob.c_str(), "/nonexistent/super_address");
    core.SetupCommandSockets(-1);
    const int super_port = core.superUserPort();
    ASSERT_GT(super_port, 0);

    quarlo::ReliSock client;
    quarlo::ReliSock server;
    client.set_timeout_raw(5);
    server.set_timeout_raw(5);
    // A connected pair needs no port, so the rival cannot disturb the port checks.
    ASSERT_TRUE(client.connect_socketpair(server));
    rival_calls = 0;
    ASSERT_GE(core.Register_Socket(&server, "rival", rival_handler, "rival_handler"), 0);
    client.encode();
    int value = 7;
    ASSERT_TRUE(client.code(value) && client.end_of_message());
    // Both sockets must be readable before the cycle starts. Otherwise a rival count of 0 could
    // just mean that its data had not arrived yet.
    ASSERT_TRUE(readable_soon(server.get_file_desc()));

    // The super-user socket of the type, readable too.
    const int peer = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(super_port));
    ASSERT_EQ(0, ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // A waiting connection alone makes the listener readable. Connecting a datagram socket sends
    // nothing, so one byte has to follow.
    if (type == SOCK_DGRAM) {
      ASSERT_EQ(1, ::send(peer, "x", 1, 0));
    }
    ASSERT_TRUE(readable_soon(own_socket_on(super_port, type)));

    // Exactly one cycle: the super-user command shows in the log and the rival has not been
    // called.
    EXPECT_GE(core.runOnce(2000), 1);
    EXPECT_EQ(1, world.log.count_containing("Received a superuser command"));
    EXPECT_EQ(0, rival_calls);
    EXPECT_TRUE(core.runUntil([] { return rival_calls == 1; }, 5000));
    EXPECT_EQ(1, world.log.count_containing("Received a superuser command"));
    // The server socket is destroyed before the core, which was declared earlier, so its
    // registration has to go first.
    core.Cancel_Socket(&server);
    ::close(peer);
    quarlo::daemonCore = nullptr;
  }
}

TEST(CommandSockets, CollectorLogsTheBufferSizesTheHostGranted) {
  CommandSocketWorld world(false);
  quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
  world.set("COLLECTOR_SOCKET_BUFSIZE", "65536");
  world.set("COLLECTOR_TCP_SOCKET_BUFSIZE", "32768");
  DaemonCore core;
  core.SetupCommandSockets(-1);
  const DaemonCore::SockPair& pair = core.commandSockets().front();
  // The expected text comes from the sizes the host reports, not from the settings, since the two
  // can differ. Linux doubles a requested size: 65536 granted in full reads back as 131072 and is
  // logged as 128k.
  int udp_size = 0;
  int tcp_size = 0;
  socklen_t length = sizeof(int);
  ASSERT_EQ(0, ::getsockopt(pair.udpSocket()->get_file_desc(), SOL_SOCKET, SO_RCVBUF, &udp_size,
                            &length));
  ASSERT_EQ(0, ::getsockopt(pair.tcpSocket()->get_file_desc(), SOL_SOCKET, SO_SNDBUF, &tcp_size,
                            &length));
  EXPECT_GE(udp_size, 65536);
  EXPECT_TRUE(world.log.has_line_containing("Reset OS socket buffer size to " +
                                            std::to_string(udp_size / 1024) + "k (UDP), " +
                                            std::to_string(tcp_size / 1024) + "k (TCP)"));
}

TEST(CommandSockets, SettableAttributeListsFollowTheConfiguration) {
  CommandSocketWorld world(false);
  world.set("SETTABLE_ATTRS_CONFIG", "A, B ,C");
  DaemonCore core;
  core.LoadSettableAttributeLists();
  quarlo::StringList* config = core.settableAttributeList(quarlo::CONFIG);
  ASSERT_NE(nullptr, config);
  // Blanks around the commas are dropped, so "A, B ,C" gives the three names A, B and C.
  EXPECT_EQ(3, config->number());
  for (const char* name : {"A", "B", "C"}) EXPECT_TRUE(config->hasString(name)) << name;
  for (int level = 0; level < 14; ++level) {
    if (level != quarlo::CONFIG) {
      // A level without a setting has no list at all, not an empty one.
      EXPECT_EQ(nullptr, core.settableAttributeList(level)) << level;
    }
  }
  // A reconfiguration starts from nothing.
  world.set("SETTABLE_ATTRS_CONFIG", "D");
  world.set("SETTABLE_ATTRS_DAEMON", "E");
  core.reloadConfig();
  // The list is fetched anew, as the earlier pointer dates from before the reload. One entry
  // instead of four shows that D replaced the old names.
  EXPECT_EQ(1, core.settableAttributeList(quarlo::CONFIG)->number());
  EXPECT_TRUE(core.settableAttributeList(quarlo::DAEMON)->hasString("E"));
}

}  // namespace
