// A session negotiated with NTSSPI through the command handshake, against
// the test daemon in its own process: the default method lists,
// which name NTSSPI first, and one NTLM user known to both ends.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

TEST(SspiHandshake, TheDefaultListsNegotiateASessionWithNtssPi) {
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "ntlm_users", "TESTDOM:alice:Secret-1\n");
  // The server process inherits them from this one.
  setenv("NTLM_USER_FILE", (dir / "ntlm_users").c_str(), 1);
  setenv("NTLMUSER", "alice", 1);
  TestCommandServer server({"SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
                            "SEC_DEFAULT_ENCRYPTION=REQUIRED", "SEC_DEFAULT_INTEGRITY=REQUIRED",
                            "ALLOW_WRITE=*", "ALLOW_READ=*"});
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  quarlo::config_put_knob("SEC_CLIENT_AUTHENTICATION_METHODS", nullptr);

  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:hello", HandshakeClient::round_trip(*sock, "hello"));
  EXPECT_TRUE(sock->is_encrypting());
  sock.reset();
  unsetenv("NTLM_USER_FILE");
  unsetenv("NTLMUSER");

  ServerReport report = server.next_report();
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(0u, report["request.AuthMethods"].rfind("\"NTSSPI,", 0))
      << report["request.AuthMethods"];
  EXPECT_EQ("NTSSPI", report["method"]);
  EXPECT_EQ("1", report["authenticated"]);
  EXPECT_EQ("alice@testdom", report["user"]);
  EXPECT_EQ("\"AUTHORIZED\"", report["reply.ReturnCode"]);
  EXPECT_EQ("hello", report["payload"]);
}

}  // namespace
