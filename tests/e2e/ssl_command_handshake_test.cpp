// A command whose session is negotiated with SSL: the client's command
// handshake against the test daemon in its own process, both ends
// holding certificates of the same test authority.
#include <gtest/gtest.h>

#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/local_servers.h"

namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCertificateAuthority;
using quarlo_test::TestCommandServer;

TEST(SslCommandHandshake, ASessionIsNegotiatedWithSsl) {
  TestCertificateAuthority ca;
  // The SAN holds the host name that the client will ask for through its alias; the CN is a
  // different name, so the SAN is what matches.
  const TestCertificateAuthority::Issued server_cert =
      ca.issue("server", "/O=Quarlo/CN=named.example",
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:host.b.example\n");
  const TestCertificateAuthority::Issued client_cert =
      ca.issue("client", "/O=Quarlo/CN=alice", "extendedKeyUsage=clientAuth\n");
  // SSL is the only method the server accepts, and encryption is required, so the handshake cannot
  // succeed by another method or leave the socket in the clear.
  TestCommandServer server({
      "SEC_DEFAULT_AUTHENTICATION_METHODS=SSL",
      "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
      "SEC_DEFAULT_ENCRYPTION=REQUIRED",
      "SEC_DEFAULT_INTEGRITY=REQUIRED",
      "ALLOW_WRITE=*",
      "ALLOW_READ=*",
      "AUTH_SSL_SERVER_CERTFILE=" + server_cert.cert,
      "AUTH_SSL_SERVER_KEYFILE=" + server_cert.key,
      "AUTH_SSL_SERVER_CAFILE=" + ca.ca_cert(),
  });
  ASSERT_TRUE(server.ok());

  HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "SSL");
  client.set("AUTH_SSL_CLIENT_CAFILE", ca.ca_cert().c_str());
  client.set("AUTH_SSL_CLIENT_CERTFILE", client_cert.cert.c_str());
  client.set("AUTH_SSL_CLIENT_KEYFILE", client_cert.key.c_str());
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  const std::string target =
      "<127.0.0.1:" + std::to_string(server.port()) + "?alias=host.b.example>";
  ASSERT_EQ(1, sock.connect(target.c_str(), 0, false, nullptr));
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&sock, quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:over ssl", HandshakeClient::round_trip(sock, "over ssl"));
  EXPECT_TRUE(sock.is_encrypting());
  EXPECT_STREQ("SSL", sock.auth_method_used());
  EXPECT_STREQ("ssl@unmapped", sock.full_user());
  sock.close_socket();

  // The daemon's own account of the exchange, checked against what the client saw, so both
  // processes must agree on method, user and payload.
  const ServerReport report = server.next_report();
  ASSERT_TRUE(report.complete);
  // The requested methods are reported with their quotation marks, unlike the plain values below.
  EXPECT_EQ("\"SSL\"", report["request.AuthMethods"]);
  EXPECT_EQ("SSL", report["method"]);
  EXPECT_EQ("ssl@unmapped", report["user"]);
  EXPECT_EQ("over ssl", report["payload"]);
  EXPECT_TRUE(report.has("new_session"));
}

}  // namespace
