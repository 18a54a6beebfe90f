// Commands end to end on the test daemon: its start-up and address file,
// plain commands over TCP and UDP reaching their handlers, a kept stream
// answered later from a timer, and a new session for each landed
// authentication method.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/child_process.h"
#include "tests/support/local_servers.h"
#include "tests/support/method_settings.h"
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
  EXPECT_EQ("echo:over tcp",
            quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "over tcp"));
  EXPECT_TRUE(
      daemon.log_has("Calling HandleReq <TestCommands::echo> (0) for command 90001 "
                     "(TESTD_ECHO) from",
                     5000))
      << daemon.log();
  // The line follows the answer: the handler has answered by the time it
  // returns.
  EXPECT_TRUE(daemon.log_has("Return from HandleReq <TestCommands::echo>", 5000));

  ASSERT_TRUE(quarlo_test::plain_udp_command(daemon.port(), quarlo::DC_NOP, "over udp"));
  EXPECT_TRUE(daemon.log_has("for command 60011 (DC_NOP) from", 5000)) << daemon.log();
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  EXPECT_EQ(2, quarlo_test::state_value(state, "HandlerRuns")) << "the two echoes";
}

// A handler keeps its stream and a timer answers it a second later; the
// loop serves other clients meanwhile.
TEST(TestDaemonPlainCommands, AKeptStreamIsAnsweredLaterFromATimer) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  // Timers count whole seconds: a 3-second delay answers 2 to 3 seconds on.
  TestDaemon daemon(TestDaemonOptions{{"TESTD_KEEP_DELAY=3"}});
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

// One new session per landed method, each against its own daemon: the
// handshake authenticates with the method, and the command runs.
struct MethodCase {
  std::string name;
  std::string method;
  std::string reported_method;  // as the daemon names what it used
  std::string user;             // the start of the identity it found
};

class TestDaemonMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(TestDaemonMethods, NewSessionAuthenticatesAndRunsTheCommand) {
  const MethodCase& c = GetParam();
  quarlo_test::HandshakeClient client;
  quarlo_test::TestCertificateAuthority ca;
  const quarlo_test::MethodSettings settings = quarlo_test::method_settings(c.method, ca);
  quarlo_test::TestCommandServer server(quarlo_test::claim_server_settings(settings.server));
  ASSERT_TRUE(server.ok());
  for (const auto& [name, value] : settings.client) client.set(name.c_str(), value.c_str());
  if (c.method == "KERBEROS") {
    // The daemon's principal is named after the loopback's name, and a
    // tool takes its ticket from the credential cache.
    client.set("NETWORK_HOSTNAME", "localhost");
    client.world.security.addresses.script.reverse["127.0.0.1"] = {0, "localhost", 0};
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
  if (c.method == "TOKEN") {
    quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
    quarlo::reset_token_utils_for_tests();
  }
  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:" + c.name, quarlo_test::HandshakeClient::round_trip(*sock, c.name));
  EXPECT_TRUE(sock->is_encrypting());
  sock.reset();
  quarlo::install_security_method_hooks(nullptr);
  const quarlo_test::ServerReport report = server.next_report();
  ASSERT_TRUE(report.complete);
  EXPECT_EQ("1", report["authenticated"]);
  EXPECT_EQ(c.reported_method, report["method"]);
  EXPECT_EQ(0u, report["user"].rfind(c.user, 0)) << report["user"];
  EXPECT_EQ("\"AUTHORIZED\"", report["reply.ReturnCode"]);
  EXPECT_EQ(c.name, report["payload"]);
  EXPECT_EQ("ok", report["result"]);
  EXPECT_TRUE(
      server.daemon().log_has("Calling HandleReq <TestCommands::echo> (0) for command "
                              "60021 (DC_NOP_WRITE) from " +
                              report["user"]));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, TestDaemonMethods,
    ::testing::Values(MethodCase{"Claim", "CLAIMTOBE", "CLAIMTOBE", ""},
                      MethodCase{"Anonymous", "ANONYMOUS", "ANONYMOUS", "QUARLO_ANONYMOUS_USER"},
                      MethodCase{"Password", "PASSWORD", "PASSWORD", "quarlo_pool@methods.test"},
                      MethodCase{"Token", "TOKEN", "IDTOKENS", "alice@methods.test"},
                      MethodCase{"Kerberos", "KERBEROS", "KERBEROS", "alice@"},
                      MethodCase{"Ssl", "SSL", "SSL", "ssl@unmapped"},
                      MethodCase{"Ntsspi", "NTSSPI", "NTSSPI", "alice@"}),
    quarlo_test::case_name<MethodCase>);

}  // namespace
}  // namespace test_daemon_commands_test
