// A command session negotiated with KERBEROS: the client's command
// handshake against the test daemon (its own process, keytab from
// the fixture's realm), with alice's ticket from the credential cache.
#include <gtest/gtest.h>

#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/kdc_fixture.h"

namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::KdcFixture;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

TEST(KerberosCommandSession, ASessionIsNegotiatedWithKerberosAndResumed) {
  KdcFixture kdc;
  ASSERT_TRUE(kdc.ok());
  ASSERT_TRUE(kdc.kinit_user());
  TestCommandServer server({
      "SEC_DEFAULT_AUTHENTICATION_METHODS=KERBEROS",
      "SEC_DEFAULT_CRYPTO_METHODS=AES",
      "SEC_DEFAULT_ENCRYPTION=REQUIRED",
      "SEC_DEFAULT_INTEGRITY=REQUIRED",
      "ALLOW_WRITE=*",
      "KERBEROS_SERVER_KEYTAB=" + kdc.keytab(),
      "NETWORK_HOSTNAME=localhost",
  });
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "KERBEROS");
  client.set("SEC_CLIENT_CRYPTO_METHODS", "AES");
  client.set("NETWORK_HOSTNAME", "localhost");
  client.world.security.addresses.script.reverse["127.0.0.1"] = {0, "localhost", 0};
  // A tool: the ticket comes from the credential cache.
  quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);

  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:first", HandshakeClient::round_trip(*sock, "first"));
  EXPECT_TRUE(sock->is_encrypting());
  EXPECT_STREQ("KERBEROS", sock->auth_method_used());
  sock.reset();
  const ServerReport first = server.next_report();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ("1", first["authenticated"]);
  EXPECT_EQ("KERBEROS", first["method"]);
  EXPECT_EQ("alice@quarlo.test", first["user"]);
  EXPECT_EQ("YES", first["encryption"]);
  EXPECT_EQ("first", first["payload"]);

  // The next command resumes the session without a ticket exchange.
  client.log.clear();
  sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:second", HandshakeClient::round_trip(*sock, "second"));
  sock.reset();
  const ServerReport second = server.next_report();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(first["new_session"], second["resumed"]);
  EXPECT_FALSE(client.log.has_line_containing("init_user:"));
}

}  // namespace
