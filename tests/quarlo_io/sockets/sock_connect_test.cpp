// Outbound connects against real peers on 127.0.0.1: refused ports and
// their one report, non-blocking connects driven as the event loop drives
// them, the choice among a contact text's addresses, and the step that
// sorts out targets behind a shared port or a broker.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::CONNECT_IN_PROGRESS;
using quarlo::CONNECT_NOT_HANDLED;
using quarlo::ReliSock;
using quarlo::Sock;
using quarlo_test::AddressWorld;
using quarlo_test::ConnectProbe;
using quarlo_test::Listener;
using quarlo_test::LogCapture;

// Drives ReliSock through its connect paths and checks the return value, the socket state and the
// log after each step. The fixture gives its tests loopback settings and a log capture before a
// socket exists; a Listener or RefusedPort then plays the peer. Blocking connects are judged at
// once, while non-blocking ones return CONNECT_IN_PROGRESS and are carried on by finish_connect().
// The address-choice tests stand outside the fixture, since each needs its own AddressWorld
// settings, and call choose_connect_address() without connecting.
class SockConnectTest : public testing::Test {
 protected:
  SockConnectTest() { quarlo_test::loopback_host(world_); }
  AddressWorld world_;
  LogCapture log_;
};

TEST_F(SockConnectTest, ARefusedPortIsReportedOnceWithTheHostErrno) {
  // Stays in scope for the whole test, because both cases connect to the port it keeps refusing.
  const quarlo_test::RefusedPort refused;
  const int port = refused.port();
  const std::string peer = refused.address();
  struct Case {
    std::string target;
    std::string host_part;
  };
  // A contact text names no host before the peer; a plain IP text does.
  const std::vector<Case> cases = {{peer, ""}, {"127.0.0.1", "127.0.0.1 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The capture is shared by both cases, so it is emptied to let the counts below refer to one
    // connect.
    log_.clear();
    ReliSock sock;
    sock.set_timeout_raw(5);
    EXPECT_EQ(0, sock.connect(c.target.c_str(), port, false, nullptr));
    // The short text is counted as well as the full report. One hit for each means that no second
    // report went out in different wording.
    EXPECT_EQ(1, log_.count_containing("attempt to connect to"));
    const std::string report = "attempt to connect to " + c.host_part + peer +
                               " failed: connect errno = 111 connection refused.";
    EXPECT_EQ(1, log_.count_containing(report));
    EXPECT_EQ(0, log_.count_containing("Will keep trying"));
    // The failed connect leaves the socket bound, not back in its virgin state.
    EXPECT_EQ(Sock::sock_bound, sock.state());
  }
}

TEST_F(SockConnectTest, ABlockingConnectReachesAListenerAndSaysSo) {
  Listener listener;
  ReliSock sock;
  sock.set_timeout_raw(5);
  // The port argument is 0 because the contact text already carries the listener's port.
  ASSERT_EQ(1, sock.connect(listener.sinful().c_str(), 0, false, nullptr));
  EXPECT_EQ(Sock::sock_connected, sock.state());
  EXPECT_EQ(1, sock.is_client());
  EXPECT_EQ(5, sock.current_timeout());
  EXPECT_STREQ(listener.sinful().c_str(), sock.peer_sinful_text());
  EXPECT_TRUE(log_.has_line_containing("CONNECT bound to <127.0.0.1:"));
  EXPECT_TRUE(log_.has_line_containing("peer=" + listener.sinful()));
}

TEST_F(SockConnectTest, AnOutgoingSocketGetsItsPortWhenItConnects) {
  // The bind before the connect searches no port; the connect picks one,
  // and it is the one the peer sees.
  Listener listener;
  ReliSock sock;
  sock.set_timeout_raw(5);
  ASSERT_EQ(1, sock.bind(quarlo::ADDRESS_PROTOCOL_IPV4, true, 0, false));
  EXPECT_EQ(Sock::sock_bound, sock.state());
  EXPECT_EQ(0, sock.local_port());
  ASSERT_EQ(1, sock.connect(listener.sinful().c_str(), 0, false, nullptr));
  // The finished connection is waiting in the listener's queue, so this returns without a second
  // thread. The accepted end is needed for getpeername, which gives the client's port as the peer
  // sees it.
  const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in peer = {};
  socklen_t length = sizeof(peer);
  ASSERT_EQ(0, getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length));
  close(accepted);
  EXPECT_NE(0, sock.local_port());
  EXPECT_EQ(ntohs(peer.sin_port), sock.local_port());
  EXPECT_TRUE(log_.has_line_containing(
      "CONNECT bound to <127.0.0.1:" + std::to_string(sock.local_port()) + ">"));
}

TEST_F(SockConnectTest, ANonBlockingConnectIsFinishedWhenTheHandleIsWritable) {
  Listener listener;
  ConnectProbe sock;
  sock.set_timeout_raw(5);
  // Taken before the connect, so that the limit can't fall below before + 5 even when the clock
  // ticks over during the call.
  const time_t before = quarlo_platform::wall_clock_seconds();
  ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(listener.sinful().c_str(), 0, true, nullptr));
  EXPECT_EQ(Sock::sock_connect_pending, sock.state());
  EXPECT_GE(sock.attempt_limit_value(), before + 5);
  EXPECT_EQ(sock.attempt_limit_value(), sock.due_time());
  EXPECT_TRUE(log_.has_line_containing("non-blocking CONNECT started fd="));

  // A non-blocking TCP connect shows its end by making the descriptor writable. The poll waits at
  // most 10000 ms, and finish_connect() is called once that has happened.
  pollfd item = {sock.get_file_desc(), POLLOUT, 0};
  ASSERT_EQ(1, poll(&item, 1, 10000));
  EXPECT_EQ(1, sock.finish_connect());
  EXPECT_EQ(Sock::sock_connected, sock.state());
  // The one-second time-out of the attempts gives way to the caller's.
  EXPECT_EQ(5, sock.current_timeout());
}

TEST_F(SockConnectTest, ANonBlockingConnectToAFullListenerStaysPending) {
  Listener listener(0);
  // The queue must be full before the connect starts; with room left, the kernel would complete
  // the handshake and the connect would not stay pending.
  listener.fill_queue();
  ConnectProbe sock;
  sock.set_timeout_raw(5);
  ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(listener.sinful().c_str(), 0, true, nullptr));
  // As the event loop calls it back: nothing has answered, nothing failed.
  EXPECT_EQ(CONNECT_IN_PROGRESS, sock.finish_connect());
  EXPECT_EQ(Sock::sock_connect_pending, sock.state());
  // With no stream deadline set, the attempt limit alone decides when the socket is due.
  EXPECT_EQ(sock.attempt_limit_value(), sock.due_time());
  EXPECT_EQ(0, log_.count_containing("attempt to connect to"));
}

// The due time is the earlier of the two limits. With a time-out of 30 the attempt limit lies
// about 30 seconds ahead, so a deadline 2 seconds away replaces it, and one 100 seconds past the
// limit leaves the limit in force.
TEST_F(SockConnectTest, AStreamDeadlineEarlierThanTheAttemptLimitWins) {
  Listener listener(0);
  // Keeps the connect pending, so that both deadlines are set while an attempt is still under way.
  listener.fill_queue();
  ConnectProbe sock;
  sock.set_timeout_raw(30);
  ASSERT_EQ(CONNECT_IN_PROGRESS, sock.connect(listener.sinful().c_str(), 0, true, nullptr));
  const time_t soon = quarlo_platform::wall_clock_seconds() + 2;
  sock.set_due_time(soon);
  EXPECT_EQ(soon, sock.due_time());
  sock.set_due_time(sock.attempt_limit_value() + 100);
  EXPECT_EQ(sock.attempt_limit_value(), sock.due_time());
}

TEST_F(SockConnectTest, TargetsWithoutAnAddressFailBeforeAnyHandleIsMade) {
  // The texts have a port that is no number, a missing closing bracket, nothing between the
  // brackets, and 5002 characters that end in two control characters.
  const std::vector<std::string> targets = {"<127.0.0.1:notaport>", "<nonsense", "<>",
                                            std::string(5000, 'x') + "\x01\x7f"};
  for (const std::string& target : targets) {
    // Cuts the long target down to 40 characters in failure messages.
    SCOPED_TRACE(target.substr(0, 40));
    ReliSock sock;
    EXPECT_EQ(0, sock.connect(target.c_str(), 9618, false, nullptr));
    // A virgin state and an invalid descriptor together show that the text was turned down before
    // a socket was opened or bound.
    EXPECT_EQ(Sock::sock_virgin, sock.state());
    EXPECT_EQ(quarlo::INVALID_SOCKET, sock.get_file_desc());
  }
  ReliSock sock;
  EXPECT_EQ(0, sock.connect(nullptr, 9618, false, nullptr));
  EXPECT_EQ(0, sock.connect("127.0.0.1", -1, false, nullptr));
}

// The decision step alone: nothing here leaves the process. Every socket
// starts with a stale target shared-port id, which a target without one
// clears. Without a registered broker client the broker path fails.
TEST_F(SockConnectTest, TheDecisionStepSortsTargetsWithoutSendingAnything) {
  struct Case {
    const char* target;
    int result;
    // The three outcomes differ: "stale" means the id was left alone, as for a null, unbracketed
    // or broken target; null means a parsed target without an id cleared it; "x" means the
    // target's own id replaced it.
    const char* recorded_id;  // the target shared-port id afterwards
    const char* logged;       // a line it logs, or null
  };
  const char* broker_failed = "Failed to reverse connect to ";
  const std::vector<Case> cases = {
      {nullptr, CONNECT_NOT_HANDLED, "stale", nullptr},
      {"127.0.0.1:4000", CONNECT_NOT_HANDLED, "stale", nullptr},
      {"<nonsense", CONNECT_NOT_HANDLED, "stale", nullptr},
      {"<10.1.2.3:4000>", CONNECT_NOT_HANDLED, nullptr, nullptr},
      {"<10.1.2.3:4000?sock=x>", CONNECT_NOT_HANDLED, "x", nullptr},
      // Port 0 elsewhere, or this host with a port: through the server.
      {"<10.1.2.3:0?sock=x>", CONNECT_NOT_HANDLED, "x", nullptr},
      {"<127.0.0.1:4000?sock=x>", CONNECT_NOT_HANDLED, "x", nullptr},
      {"<10.1.2.3:4000?RLBID=>", CONNECT_NOT_HANDLED, nullptr, nullptr},
      {"<10.1.2.3:4000?RLBID=10.0.0.9:9620%2317>", 0, nullptr, broker_failed},
      {"<10.1.2.3:4000?sock=x&RLBID=10.0.0.9:9620%2317>", 0, "x", broker_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target ? c.target : "(null)");
    log_.clear();
    // Taken before the socket exists and compared while it is still alive, so a descriptor that
    // the step left open would show up.
    const std::set<int> before = quarlo_test::open_descriptors();
    {
      ReliSock sock;
      sock.set_target_shared_port_id("stale");
      EXPECT_EQ(c.result, sock.try_indirect_connect(c.target, 4000, false));
      EXPECT_STREQ(c.recorded_id, sock.target_shared_port_id());
      EXPECT_EQ(Sock::sock_virgin, sock.state());
      if (c.logged) {
        // The peer text is read after the call, since the logged line is expected to name the peer
        // as the socket knows it by then.
        EXPECT_TRUE(
            log_.has_line_containing(std::string(c.logged) + sock.peer_text() + " via RLB."));
      }
      EXPECT_EQ(0, log_.count_containing("Bypassing"));
      EXPECT_EQ(before, quarlo_test::open_descriptors());
    }
  }
}

TEST_F(SockConnectTest, ADirectTargetClearsAnEarlierSharedPortId) {
  Listener listener;
  ReliSock sock;
  sock.set_timeout_raw(5);
  // A shared-port id left from an earlier target would be sent to a peer
  // that is no shared-port server.
  sock.set_target_shared_port_id("stale");
  // Goes through do_connect() with a real listener, so the id must be gone after a completed
  // connect and not just after the decision step tested above.
  ASSERT_EQ(1, sock.do_connect(listener.sinful().c_str(), 0, false));
  EXPECT_EQ(nullptr, sock.target_shared_port_id());
}

// ---- the choice among a contact text's addresses ----------------------------------

std::string contact_with(const std::vector<std::string>& addresses) {
  // The leading address is fixed, with port 9618; the candidates go into the address list behind
  // it.
  quarlo::Sinful sinful("<192.0.2.1:9618>");
  for (const std::string& text : addresses) {
    quarlo::quarlo_sockaddr address;
    // A text that doesn't parse fails the test here, with the text shown, rather than later as an
    // odd choice.
    EXPECT_TRUE(address.from_ip_port_text(text.c_str())) << text;
    sinful.pushAddr(address);
  }
  return sinful.sinfulText();
}

TEST(SockAddressChoiceTest, TheBestAllowedAddressIsChosen) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<std::string> addresses;
    const char* chosen_host;
  };
  // In every row the expected address is listed second, so code that simply took the first entry
  // would fail them all.
  const std::vector<Case> cases = {
      {"public IPv6 outranks private IPv4", {}, {"10.0.0.1:100", "[2600::1]:100"}, "2600::1"},
      {"preferring IPv4 still loses to a better rank",
       {{"IGNORE_TARGET_PROTOCOL_PREFERENCE", "true"}, {"PREFER_OUTBOUND_IPV4", "true"}},
       {"10.0.0.1:100", "[2600::1]:100"},
       "2600::1"},
      {"two public addresses: IPv4 first when preferred",
       {{"IGNORE_TARGET_PROTOCOL_PREFERENCE", "true"}, {"PREFER_OUTBOUND_IPV4", "true"}},
       {"[2600::1]:100", "198.51.100.7:100"},
       "198.51.100.7"},
      {"two public addresses: IPv6 first otherwise",
       {{"IGNORE_TARGET_PROTOCOL_PREFERENCE", "true"}, {"PREFER_OUTBOUND_IPV4", "false"}},
       {"198.51.100.7:100", "[2600::1]:100"},
       "2600::1"},
      {"IPv6 not allowed",
       {{"ENABLE_IPV6", "false"}},
       {"[2600::1]:100", "10.0.0.1:100"},
       "10.0.0.1"},
      {"no IPv6 address on this host",
       {{"IPV6_ADDRESS", ""}},
       {"[2600::1]:100", "10.0.0.1:100"},
       "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressWorld world;
    world.set("IPV4_ADDRESS", "127.0.0.1");
    world.set("IPV6_ADDRESS", "::1");
    // Applied after the two defaults above, so that a row can replace one of them, as the last row
    // does with IPV6_ADDRESS.
    for (const auto& [name, value] : c.settings) world.set(name, value);
    ReliSock sock;
    std::string out;
    ASSERT_TRUE(sock.choose_connect_address(contact_with(c.addresses).c_str(), out));
    const quarlo::Sinful chosen(out.c_str());
    EXPECT_STREQ(c.chosen_host, chosen.hostText());
    // Port 100 belongs to the listed candidates and 9618 to the leading address, so this also
    // shows that the choice came from the list.
    EXPECT_STREQ("100", chosen.portText());
    // The address list travels on unchanged.
    EXPECT_TRUE(chosen.hasAddrs());
    // The socket keeps the same text that it hands back through out.
    EXPECT_STREQ(out.c_str(), sock.connect_address_text());
  }
}

TEST(SockAddressChoiceTest, NothingIsChosenWithoutACompatibleAddress) {
  AddressWorld world;
  // IPv4 alone gets an address here, so the single IPv6 candidate below has no protocol to go with
  // it.
  world.set("IPV4_ADDRESS", "127.0.0.1");
  LogCapture log;
  ReliSock sock;
  std::string out;
  const std::string contact = contact_with({"[2600::1]:100"});
  EXPECT_FALSE(sock.choose_connect_address(contact.c_str(), out));
  EXPECT_TRUE(log.has_line_containing(
      "Sock::do_connect() unable to locate address of a compatible protocol in Sinful string '" +
      contact + "'."));
  // Texts without an address list leave the choice to the guess.
  EXPECT_FALSE(sock.choose_connect_address("<127.0.0.1:9618>", out));
  // Both a well-formed text without a list and a broken one return false, so that result alone
  // doesn't tell a caller which it was.
  EXPECT_FALSE(sock.choose_connect_address("<broken", out));
}

TEST(SockAddressChoiceDeathTest, NoUsableProtocolIsFatal) {
  // Neither IPV4_ADDRESS nor IPV6_ADDRESS is set in this world, which leaves no protocol to try.
  // Even a plain loopback contact text then ends the process with status 4 instead of returning
  // false.
  AddressWorld world;
  ReliSock sock;
  std::string out;
  EXPECT_EXIT(sock.choose_connect_address("<127.0.0.1:9618>", out), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Unwilling or unable to try IPv4 or IPv6.  Check the "
                                        "settings ENABLE_IPV4, ENABLE_IPV6, and "
                                        "NETWORK_INTERFACE."));
}

}  // namespace
