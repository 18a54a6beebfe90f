// Commands end to end on the test daemon: its start-up and address file,
// plain commands over TCP and UDP reaching their handlers, a kept stream
// answered later from a timer, and a new session for each landed
// authentication method.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarlo_daemon_client/command_table.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/child_process.h"
#include "tests/support/test_daemon_fixture.h"

namespace test_daemon_commands_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

TEST(TestDaemonStart, AddressFileHoldsTheAddressAndBothStampsAndTheDaemonEndsByKill) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ(0u, daemon.address().rfind("<127.0.0.1:" + std::to_string(daemon.port()), 0))
      << daemon.address();
  EXPECT_EQ(0u, daemon.version_line().rfind("$QuarloVersion: ", 0)) << daemon.version_line();
  EXPECT_EQ(0u, daemon.platform_line().rfind("$QuarloPlatform: ", 0)) << daemon.platform_line();
  EXPECT_FALSE(quarlo_test::file_exists(daemon.dir() / "address.new"));
  const pid_t pid = daemon.pid();
  daemon.kill();
  EXPECT_TRUE(quarlo_test::gone_within(pid, std::chrono::milliseconds(5000)))
      << "killed and reaped, no zombie left";
}

// Plain commands (no handshake) reach their handlers with the command
// line in the log, over TCP with an answer and over UDP without one.
TEST(TestDaemonPlainCommands, ReachTheirHandlersOverTcpAndUdp) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ("echo:over tcp", quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO,
                                                            "over tcp"));
  EXPECT_TRUE(daemon.log_has("Calling HandleReq <TestCommands::echo> (0) for command 90001 "
                             "(TESTD_ECHO) from",
                             5000))
      << daemon.log();
  EXPECT_TRUE(daemon.log_has("Return from HandleReq <TestCommands::echo>"));

  ASSERT_TRUE(quarlo_test::plain_udp_command(daemon.port(), quarlo::DC_NOP, "over udp"));
  EXPECT_TRUE(daemon.log_has("for command 60011 (DC_NOP) from", 5000)) << daemon.log();
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  EXPECT_EQ(3, quarlo_test::state_value(state, "HandlerRuns")) << "two echoes and the state";
}

// A handler keeps its stream and a timer answers it a second later; the
// loop serves other clients meanwhile.
TEST(TestDaemonPlainCommands, AKeptStreamIsAnsweredLaterFromATimer) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(TestDaemonOptions{{"TESTD_KEEP_DELAY=2"}});
  ASSERT_TRUE(daemon.ok());
  quarlo::ReliSock kept;
  kept.set_timeout_raw(10);
  ASSERT_EQ(1, kept.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
  int command = quarlo_test::TESTD_KEEP;
  std::string text = "kept";
  kept.encode();
  ASSERT_TRUE(kept.code(command) && kept.code(text) && kept.end_of_message());
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ("echo:meanwhile",
            quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "meanwhile"));
  std::string answer;
  kept.decode();
  ASSERT_TRUE(kept.get(answer) && kept.end_of_message()) << daemon.log();
  EXPECT_EQ("later:kept", answer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
      << "answered by the timer, not by the handler";
}

// One new session per landed method that needs nothing but settings; the
// methods with their own peers (PASSWORD and TOKEN, SSL, KERBEROS, NTSSPI)
// have their files beside this one, run on the same daemon.
struct MethodCase {
  std::string name;
  std::string method;
  std::string user;
};

class TestDaemonMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(TestDaemonMethods, NewSessionAuthenticatesAndRunsTheCommand) {
  const MethodCase& c = GetParam();
  quarlo_test::TestCommandServer server(quarlo_test::claim_server_settings(
      {"SEC_DEFAULT_AUTHENTICATION_METHODS=" + c.method}));
  ASSERT_TRUE(server.ok());
  quarlo_test::HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", c.method.c_str());
  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:" + c.name, quarlo_test::HandshakeClient::round_trip(*sock, c.name));
  sock.reset();
  const quarlo_test::ServerReport report = server.next_report();
  ASSERT_TRUE(report.complete);
  EXPECT_EQ("1", report["authenticated"]);
  EXPECT_EQ(c.method, report["method"]);
  EXPECT_EQ(0u, report["user"].rfind(c.user, 0)) << report["user"];
  EXPECT_EQ("ok", report["result"]);
  EXPECT_TRUE(server.daemon().log_has("Calling HandleReq <TestCommands::echo> (0) for command "
                                      "60021 (DC_NOP_WRITE) from"));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, TestDaemonMethods,
    ::testing::Values(MethodCase{"Claim", "CLAIMTOBE", ""},
                      MethodCase{"Anonymous", "ANONYMOUS", "QUARLO_ANONYMOUS_USER"}),
    quarlo_test::case_name<MethodCase>);

}  // namespace
}  // namespace test_daemon_commands_test
