// Listening, accepting and in-process socket pairs on real loopback sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace reli_sock_listen_test {
namespace {

using quarlo::ReliSock;
using quarlo::Sock;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;

constexpr int kIPv4 = quarlo::ADDRESS_PROTOCOL_IPV4;

// Each test gets its own world and log capture. The constructor puts the loopback host into the
// world before a test body runs, so sockets made in the body already see it.
class ReliSockListenTest : public testing::Test {
 protected:
  ReliSockListenTest() { quarlo_test::loopback_host(world_); }
  // A listener on an ephemeral IPv4 port and a client connected to it.
  void connect_pair(ReliSock& listening, ReliSock& client) {
    // Port 0 lets the kernel pick a free port, which is why the target below is built from
    // local_port() after the listen. The helper does not accept: the kernel completes the
    // connection into the listener's queue, so one thread can connect first and accept later.
    ASSERT_EQ(1, listening.listen(kIPv4, 0));
    listening.set_timeout_raw(10);
    client.set_timeout_raw(10);
    const std::string target = "<127.0.0.1:" + std::to_string(listening.local_port()) + ">";
    ASSERT_EQ(1, client.connect(target.c_str(), 0, false, nullptr));
  }
  AddressWorld world_;
  LogCapture log_;
};

// Reads one integer socket option. The value starts at -1, so a failed call also misses the 0, 1
// or positive number the callers compare with.
int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(0, getsockopt(fd, level, option, &value, &length));
  return value;
}

// Runs a shell command and returns what it wrote to standard output. A pipe that cannot be opened
// gives an empty string, which the caller has to notice by itself.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

TEST_F(ReliSockListenTest, AcceptRefusesWhatCannotBeAccepted) {
  // Bound but not listening: accept must refuse both a usable target and a null one.
  ReliSock bound_only;
  ASSERT_EQ(1, bound_only.bind(kIPv4, false, 0, true));
  ReliSock target;
  EXPECT_EQ(0, bound_only.accept(&target));
  EXPECT_EQ(0, bound_only.accept(nullptr));

  ReliSock listening;
  ASSERT_EQ(1, listening.listen(kIPv4, 0));
  EXPECT_EQ(Sock::sock_listening, listening.state());
  EXPECT_EQ(1, listening.listening_state());
  // The target already owns a descriptor here. No client connects in this test, so the 0 is the
  // refusal of the target and not the result of a connection.
  ReliSock holds_handle;
  ASSERT_EQ(1, holds_handle.assign_new_socket(kIPv4));
  EXPECT_EQ(0, listening.accept(&holds_handle));

  ReliSock virgin;
  EXPECT_EQ(0, virgin.listen());
  EXPECT_TRUE(log_.has_line_containing(
      "Failed to listen on TCP socket, because it is not bound to a port."));
}

TEST_F(ReliSockListenTest, AcceptWithATimeOutGivesUpWhenNoClientComes) {
  ReliSock listening;
  ASSERT_EQ(1, listening.listen(kIPv4, 0));
  listening.set_timeout_raw(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, listening.accept());
  // The bound is a little under the one-second time-out, so that rounding in the wait does not
  // fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ReliSockListenTest, TheBacklogIsTheSettingOrFiveHundred) {
  // Stays at 4096 if the proc file cannot be opened.
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  // The unset case has to run first, because the world keeps the setting for the rest of the test.
  for (const char* setting : {"", "7"}) {
    SCOPED_TRACE(setting);
    if (*setting) world_.set("SOCKET_LISTEN_BACKLOG", setting);
    ReliSock listening;
    ASSERT_EQ(1, listening.listen(kIPv4, 0));
    // The kernel cuts a backlog down to somaxconn. With 4096 the two rounds expect 500 and 7; with
    // 128 they expect 128 and 7.
    const int wanted = std::min(*setting ? 7 : 500, somaxconn);
    // ss shows a listener's backlog in its Send-Q column.
    const std::string row =
        command_output("ss -ltnH 'sport = :" + std::to_string(listening.local_port()) + "'");
    int recv_q = -1;
    int send_q = -1;
    char state[32] = "";
    // Without a row, sscanf returns EOF instead of 3, so a missing ss or listener stops the test
    // here. The width 31 leaves room for the terminator in state.
    ASSERT_EQ(3, sscanf(row.c_str(), "%31s %d %d", state, &recv_q, &send_q)) << row;
    EXPECT_EQ(wanted, send_q) << row;
  }
}

TEST_F(ReliSockListenTest, AnAcceptedSocketDecodesWithKeepAliveAndNoDelay) {
  ReliSock listening;
  ReliSock client;
  // An ASSERT inside the helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(connect_pair(listening, client));

  // This form of accept returns a new socket that the caller owns.
  std::unique_ptr<ReliSock> accepted(listening.accept());
  ASSERT_NE(nullptr, accepted);
  EXPECT_EQ(Sock::sock_connected, accepted->state());
  EXPECT_TRUE(accepted->is_decode());
  EXPECT_EQ(0, accepted->is_client());
  EXPECT_EQ(1, int_option(accepted->get_file_desc(), SOL_SOCKET, SO_KEEPALIVE));
  EXPECT_EQ(1, int_option(accepted->get_file_desc(), IPPROTO_TCP, TCP_NODELAY));
  EXPECT_TRUE(log_.has_line_containing("ACCEPT bound to <127.0.0.1:"));

  // More than one packet: at 4091 body bytes each, 10000 bytes go out as 4091, 4091 and 1818.
  const quarlo_test::Bytes body = quarlo_test::pattern(10000);
  ASSERT_TRUE(quarlo_test::send_message(client, body));
  EXPECT_EQ(body, quarlo_test::receive_message(*accepted, body.size()));
}

// A connection taken non-blocking from the accept keeps waiting for its
// peer where no time-out is set: reads and writes without one wait on the
// socket instead of failing on an empty one.
TEST_F(ReliSockListenTest, AConnectionAcceptedNonBlockingStillWaitsWithoutATimeOut) {
  ReliSock listening;
  ReliSock client;
  ASSERT_NO_FATAL_FAILURE(connect_pair(listening, client));
  std::unique_ptr<ReliSock> accepted(listening.accept(/*nonblocking=*/true));
  ASSERT_NE(nullptr, accepted);
  const int fd = accepted->get_file_desc();
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  // No time-out is set although the handle is non-blocking, the combination in which a read of an
  // empty socket would return at once.
  EXPECT_EQ(0, accepted->current_timeout());

  const quarlo_test::Bytes body = quarlo_test::pattern(70000);
  // The delay lets the reader reach the socket while it is still empty.
  std::thread late_sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    quarlo_test::send_message(client, body);
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable and end
  // the program.
  EXPECT_EQ(body, quarlo_test::receive_message(*accepted, body.size()));
  late_sender.join();

  // A time-out keeps the handle as it is; none set again makes it blocking.
  accepted->set_timeout_raw(5);
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  accepted->set_timeout_raw(0);
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// The listener takes the keep-alive setting before it listens and again
// when the setting changes; every accepted socket has it from the host, and
// the peer's address from the accept.
TEST_F(ReliSockListenTest, AcceptedSocketsFollowTheKeepAliveSettingOfTheirTime) {
  // Set before the listen, since the first case expects 77 without any later change.
  world_.set("TCP_KEEPALIVE_INTERVAL", "77");
  ReliSock listening;
  ASSERT_EQ(1, listening.listen(kIPv4, 0));
  listening.set_timeout_raw(10);
  const std::string target = "<127.0.0.1:" + std::to_string(listening.local_port()) + ">";
  const struct {
    const char* interval;  // set before the connection, null: unchanged
    int keepalive;
    int idle;              // -1: not looked at
    int accepted_timeout;  // the target's time-out before the accept
  } cases[] = {
      {nullptr, 1, 77, 0},
      {"33", 1, 33, 20},
      {"-1", 0, -1, 0},
      {"12", 1, 12, 5},
  };
  // The order of the cases matters: one listener serves them all, and each interval stays set
  // until the next replaces it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval ? c.interval : "as at listen");
    if (c.interval) world_.set("TCP_KEEPALIVE_INTERVAL", c.interval);
    ReliSock client;
    client.set_timeout_raw(10);
    ASSERT_EQ(1, client.connect(target.c_str(), 0, false, nullptr));
    ReliSock accepted;
    // Given to the target before the accept, so the checks below show that accept keeps it and
    // picks the blocking mode from it.
    accepted.set_timeout_raw(c.accepted_timeout);
    ASSERT_EQ(1, listening.accept(&accepted));
    const int fd = accepted.get_file_desc();
    EXPECT_EQ(c.keepalive, int_option(fd, SOL_SOCKET, SO_KEEPALIVE));
    if (c.idle > 0) {
      EXPECT_EQ(c.idle, int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
      EXPECT_EQ(5, int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    }
    EXPECT_EQ(1, int_option(fd, IPPROTO_TCP, TCP_NODELAY));
    // Matching ports show that the accepted connection is this round's client.
    EXPECT_EQ(client.local_port(), accepted.peer_port());
    EXPECT_STREQ("127.0.0.1", accepted.peer_ip_text());
    // Blocking exactly as the time-out asks, then as it is changed.
    EXPECT_EQ(c.accepted_timeout > 0, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    // Turns the mode round: 20 becomes 0 and the handle must block, 0 becomes 3 and it must not.
    // The message below then travels in the new mode.
    accepted.set_timeout_raw(c.accepted_timeout > 0 ? 0 : 3);
    EXPECT_EQ(c.accepted_timeout == 0, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);

    const quarlo_test::Bytes body = quarlo_test::pattern(3000);
    ASSERT_TRUE(quarlo_test::send_message(client, body));
    EXPECT_EQ(body, quarlo_test::receive_message(accepted, body.size()));
  }
}

TEST_F(ReliSockListenTest, SocketPairsConnectOverLoopback) {
  struct Case {
    const char* name;
    const char* enable_ipv4;
    const char* ip_text;
    int family;
  };
  const Case cases[] = {
      {"IPv4 by default", nullptr, nullptr, AF_INET},
      {"IPv6 without IPv4", "false", nullptr, AF_INET6},
      {"the protocol of an IP text", nullptr, "::1", AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.set("IPV6_ADDRESS", "::1");
    // Set in every round, or the "false" of the second case would carry over to the third. There
    // IPv4 is enabled, so IPv6 can only come from the text.
    world_.set("ENABLE_IPV4", c.enable_ipv4 ? c.enable_ipv4 : "true");
    ReliSock one;
    ReliSock other;
    one.set_timeout_raw(10);
    other.set_timeout_raw(10);
    ASSERT_TRUE(c.ip_text ? one.connect_socketpair(other, c.ip_text)
                          : one.connect_socketpair(other));
    EXPECT_EQ(c.family, one.peer_address().address_family());
    EXPECT_EQ(Sock::sock_connected, one.state());
    EXPECT_EQ(Sock::sock_connected, other.state());
    const quarlo_test::Bytes body = quarlo_test::pattern(300);
    ASSERT_TRUE(quarlo_test::send_message(one, body));
    EXPECT_EQ(body, quarlo_test::receive_message(other, body.size()));
  }
}

TEST_F(ReliSockListenTest, ASocketPairRefusesABadIpText) {
  for (const char* text : {"not-an-ip", "127.0.0.1:80", ""}) {
    ReliSock one;
    ReliSock other;
    EXPECT_FALSE(one.connect_socketpair(other, text));
    // The log is not cleared between rounds, but the line quotes the text, so an earlier round
    // cannot satisfy the check.
    EXPECT_TRUE(log_.has_line_containing(std::string("connect_socketpair(): '") + text +
                                         "' not a valid IP string."));
    // The refusal must leave the other end untouched.
    EXPECT_EQ(Sock::sock_virgin, other.state());
  }
  ReliSock one;
  ReliSock other;
  EXPECT_FALSE(one.connect_socketpair(other, "\x1b[2J\x7f"));
  // Null cannot join the loop above, which appends the text to a std::string.
  EXPECT_FALSE(one.connect_socketpair(other, nullptr));
}

}  // namespace
}  // namespace reli_sock_listen_test
