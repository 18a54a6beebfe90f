// A hostile world against the test daemon (under the sanitizers in the
// test build): clients that go silent or go away mid-exchange, bytes that
// are not the protocol, and more idle connections than the selector can
// hold. Each fault ends only its own exchange, runs no handler and leaks
// nothing; the daemon logs it and goes on answering.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace test_daemon_faults_test {
namespace {

using quarlo_test::closed_by_peer;
using quarlo_test::int_bytes;
using quarlo_test::packet;
using quarlo_test::string_bytes;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// The daemon is healthy: it answers an echo.
void expect_answers(TestDaemon& daemon) {
  EXPECT_EQ("echo:still here",
            quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "still here"))
      << daemon.log();
}

// Ends the daemon through its exit command: the leak check runs over
// everything it still holds, and must find nothing.
void expect_clean_exit(TestDaemon& daemon) {
  quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_EXIT, "");
  EXPECT_EQ(0, daemon.wait_for_exit(60000)) << daemon.errors();
  EXPECT_EQ(std::string::npos, daemon.errors().find("Sanitizer")) << daemon.errors();
}

// The handler runs and registered sockets, as the daemon reports them.
struct Counts {
  int64_t handler_runs;
  int64_t registered;
  int64_t descriptors;
};

Counts counts(TestDaemon& daemon) {
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  // The state command's own connection is open while it answers.
  return {quarlo_test::state_value(state, "HandlerRuns"),
          quarlo_test::state_value(state, "RegisteredSockets"),
          quarlo_test::state_value(state, "OpenDescriptors")};
}

// Sends the bytes on a fresh connection, then leaves; whatever the daemon
// makes of them, it must end that exchange alone. With parked_sockets, the
// client first waits until the daemon has that many sockets registered
// (its exchange is parked), so it leaves while the daemon waits for it.
void send_and_leave(TestDaemon& daemon, const std::string& bytes, bool wait_for_close,
                    int64_t parked_sockets = -1) {
  const int fd = quarlo_test::raw_connection(daemon.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(quarlo_test::send_bytes(fd, bytes));
  if (wait_for_close) {
    EXPECT_TRUE(closed_by_peer(fd, 10000)) << "the daemon ends the exchange";
  }
  for (int tries = 0; parked_sockets >= 0 && tries < 100; ++tries) {
    if (counts(daemon).registered == parked_sockets) break;
    usleep(50 * 1000);
  }
  ::close(fd);
}

// A handshake record as the client's security layer would send it, in
// lines "name = expression".
std::string record_bytes(const std::vector<std::string>& lines) {
  std::string out = int_bytes(static_cast<int64_t>(lines.size()));
  for (const std::string& line : lines) out += string_bytes(line);
  return out + string_bytes("") + string_bytes("");
}

const std::vector<std::string> kClaimHandshake = {"Command = 60021",
                                                  "AuthMethods = \"CLAIMTOBE\"",
                                                  "Authentication = \"REQUIRED\"",
                                                  "Encryption = \"NEVER\"",
                                                  "Integrity = \"NEVER\"",
                                                  "NewSession = \"YES\"",
                                                  "Enact = \"YES\"",
                                                  "OutgoingNegotiation = \"REQUIRED\"",
                                                  "CryptoMethods = \"AES\""};

// Clients that go away part-way: after the command number, inside the
// handshake record, during authentication, and while the daemon waits for
// a command's body (whose handler then runs once and reads nothing). One
// daemon serves every row.
TEST(TestDaemonFaults, ClientsThatLeaveMidExchangeEndOnlyTheirExchange) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(TestDaemonOptions{{"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
                                       "SEC_DEFAULT_AUTHENTICATION=REQUIRED", "ALLOW_WRITE=*",
                                       "TESTD_PAYLOAD_WAIT=2", "SEC_TCP_SESSION_DEADLINE=5"}});
  ASSERT_TRUE(daemon.ok());
  expect_answers(daemon);
  const Counts before = counts(daemon);
  const std::string authenticate = int_bytes(quarlo::DC_AUTHENTICATE);
  const int64_t parked = before.registered + 1;  // the row's own exchange
  const struct {
    const char* name;
    std::string bytes;
    bool parks;          // the exchange waits for more from the client
    const char* logged;  // where the exchange stopped
  } rows[] = {
      {"after the command number", packet(1, authenticate), false,
       "ERROR: DC_AUTHENTICATE unable to receive auth_info from"},
      {"mid-record", packet(0, authenticate + int_bytes(9) + string_bytes("Command = 600")), true,
       "DaemonCore: Can't receive command request from 127.0.0.1"},
      {"mid-authentication", packet(1, authenticate + record_bytes(kClaimHandshake)), true,
       "DC_AUTHENTICATE: required authentication of 127.0.0.1 failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    send_and_leave(daemon, row.bytes, false, row.parks ? parked : -1);
    EXPECT_TRUE(daemon.log_has(row.logged, 10000)) << daemon.log();
  }
  {
    SCOPED_TRACE("during a payload wait");
    quarlo::ReliSock sock;
    sock.set_timeout_raw(10);
    ASSERT_EQ(1, sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
    ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&sock, quarlo_test::TESTD_PAYLOAD))
        << client.errors.fullText();
    for (int tries = 0; tries < 100 && counts(daemon).registered != parked; ++tries) {
      usleep(50 * 1000);
    }
    EXPECT_EQ(parked, counts(daemon).registered) << "the command waits for its body";
    sock.close_socket();
    // The end of file makes the parked stream readable: as the daemon
    // core's payload wait has it, the handler then runs once and finds no
    // body.
    EXPECT_TRUE(daemon.log_has("Return from Handler <DaemonCore::HandleReqPayloadReady>", 10000));
  }
  // The daemon notices each departure on its own time; none of them runs a
  // handler, and their sockets and descriptors go.
  Counts after{};
  for (int tries = 0; tries < 100; ++tries) {
    after = counts(daemon);
    if (after.registered == before.registered && after.descriptors == before.descriptors) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(before.handler_runs + 1, after.handler_runs) << "only the payload wait's handler ran";
  EXPECT_EQ(before.registered, after.registered) << daemon.log();
  EXPECT_EQ(before.descriptors, after.descriptors);
  expect_answers(daemon);
  expect_clean_exit(daemon);
}

// Bytes that are not the protocol are logged and dropped; no handler runs.
TEST(TestDaemonFaults, GarbageIsLoggedAndDropped) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(TestDaemonOptions{{"SEC_TCP_SESSION_DEADLINE=5"}});
  ASSERT_TRUE(daemon.ok());
  const Counts before = counts(daemon);
  std::mt19937 random(74);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string echo = int_bytes(quarlo_test::TESTD_ECHO);
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"random bytes", noise},
      {"a bad end flag", packet(11, echo + string_bytes("x"))},
      {"length 0", packet(1, "")},
      {"length 2^31", packet(0, echo, int64_t{1} << 31)},
      {"a record that does not parse",
       packet(1, int_bytes(quarlo::DC_AUTHENTICATE) + record_bytes({"Command = ((("}))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    send_and_leave(daemon, row.bytes, true);
  }
  // Random datagrams: nothing to answer, nothing to run.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(daemon.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 20; ++i) {
    const size_t size = 1 + random() % 1400;
    ::sendto(udp, noise.data(), size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ::close(udp);
  expect_answers(daemon);
  const Counts after = counts(daemon);
  EXPECT_EQ(before.handler_runs + 1, after.handler_runs) << "the echo only\n" << daemon.log();
  EXPECT_EQ(before.registered, after.registered);
  EXPECT_TRUE(daemon.log_has("DC_AUTHENTICATE unable to receive auth_info")) << daemon.log();
  expect_clean_exit(daemon);
}

// SEC_TCP_SESSION_DEADLINE 2: a client that connects and says nothing is
// closed with the deadline line; others are served meanwhile.
TEST(TestDaemonFaults, ASilentClientIsClosedAtTheDeadlineWhileOthersAreServed) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(TestDaemonOptions{{"SEC_TCP_SESSION_DEADLINE=2"}});
  ASSERT_TRUE(daemon.ok());
  const int silent = quarlo_test::raw_connection(daemon.port());
  ASSERT_GE(silent, 0);
  expect_answers(daemon);
  expect_answers(daemon);
  EXPECT_TRUE(closed_by_peer(silent, 10000));
  ::close(silent);
  EXPECT_TRUE(daemon.log_has("DaemonCommandProtocol: deadline for security handshake with", 2000))
      << daemon.log();
  expect_answers(daemon);
}

// 1,100 idle connections: the selector holds at most 1,024 sockets, so
// past the daemon's descriptor safety limit each new one takes the place of
// the oldest, which is closed, instead of the daemon ending; once the idle
// ones reach their deadline it answers again.
TEST(TestDaemonFaults, IdleConnectionsPastTheSafetyLimitTakeTheOldestOnesPlaces) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) {
    GTEST_SKIP() << "the descriptor limit is below 1200";
  }
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = 1200;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  // One peer address may hold them all: the table's bound is the one met.
  TestDaemon daemon(TestDaemonOptions{{"SEC_TCP_SESSION_DEADLINE=10", "MAX_ACCEPTS_PER_CYCLE=0",
                                       "TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER=2000"}});
  ASSERT_TRUE(daemon.ok());
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int fd = quarlo_test::raw_connection(daemon.port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(1100u, idle.size());
  EXPECT_TRUE(daemon.log_has("is closed for a new one from 127.0.0.1.", 20000)) << daemon.log();
  EXPECT_TRUE(closed_by_peer(idle.front(), 20000)) << "the oldest gave way";
  EXPECT_FALSE(closed_by_peer(idle.back(), 0)) << "the newest is kept";
  EXPECT_FALSE(daemon.log_has("because Register_Socket returned"));
  EXPECT_TRUE(daemon.running()) << daemon.errors();
  // After the deadline every idle one is gone (all within one bound) and
  // the daemon answers.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int gone = 0;
  for (int fd : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    gone += closed_by_peer(fd, static_cast<int>(std::max<int64_t>(left.count(), 0))) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(static_cast<int>(idle.size()), gone);
  expect_answers(daemon);
}

}  // namespace
}  // namespace test_daemon_faults_test
