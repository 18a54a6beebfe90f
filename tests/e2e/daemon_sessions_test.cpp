// Authenticated commands from the real client against the daemon main's
// test daemon: for CLAIMTOBE and PASSWORD, a command that negotiates a
// session over TCP, one that resumes it, and datagrams that travel under
// it, each answered by its handler with what it carried.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/udp/safe_sock.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/method_settings.h"
#include "tests/support/test_command_server.h"

namespace daemon_sessions_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

struct SessionCase {
  std::string name;
  std::string method;
};

class DaemonMainSessions : public ::testing::TestWithParam<SessionCase> {};

ServerReport next_of(TestCommandServer& server, const char* transport) {
  ServerReport report = server.next_report();
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(transport, report["transport"]);
  return report;
}

TEST_P(DaemonMainSessions, NewResumedAndDatagramCommandsUnderOneSession) {
  const SessionCase& c = GetParam();
  HandshakeClient client;
  quarlo_test::TestCertificateAuthority ca;
  const quarlo_test::MethodSettings settings = quarlo_test::method_settings(c.method, ca);
  TestCommandServer server(quarlo_test::claim_server_settings(settings.server));
  ASSERT_TRUE(server.ok());
  for (const auto& [name, value] : settings.client) client.set(name.c_str(), value.c_str());

  auto first = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(first.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:new", HandshakeClient::round_trip(*first, "new"));
  first.reset();
  const ServerReport negotiated = next_of(server, "tcp");
  EXPECT_EQ(c.method, negotiated["method"]);
  const std::string sid = negotiated["new_session"];
  ASSERT_NE("<absent>", sid);

  auto again = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(again.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:resumed", HandshakeClient::round_trip(*again, "resumed"));
  again.reset();
  const ServerReport resumed = next_of(server, "tcp");
  EXPECT_EQ(sid, resumed["resumed"]);
  EXPECT_EQ("skipped", resumed["authenticated"]);

  quarlo::SafeSock udp;
  udp.set_timeout_raw(5);
  ASSERT_EQ(1, udp.connect(server.address().c_str(), 0, false, nullptr));
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&udp, quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  std::string text = "datagram";
  udp.encode();
  ASSERT_TRUE(udp.code(text) && udp.end_of_message() == 1);
  const ServerReport datagram = next_of(server, "udp");
  EXPECT_EQ(sid, datagram["key_id"]);
  EXPECT_EQ("datagram", datagram["payload"]);
  EXPECT_TRUE(server.daemon().log_has(
      "Calling HandleReq <TestCommands::echo> (0) for command 60021 (DC_NOP_WRITE) from", 5000));
}

INSTANTIATE_TEST_SUITE_P(Methods, DaemonMainSessions,
                         ::testing::Values(SessionCase{"Claim", "CLAIMTOBE"},
                                           SessionCase{"Password", "PASSWORD"}),
                         quarlo_test::case_name<SessionCase>);

}  // namespace
}  // namespace daemon_sessions_test
