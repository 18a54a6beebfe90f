// A real client running the command handshake against the test command
// server, which runs as its own process on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarlo_daemon_client/command_table.h"
#include "quarlo_daemon_core.V6/daemon_core.h"
#include "quarlo_io/key_cache.h"
#include "quarlo_io/sec_man.h"
#include "tests/e2e/command_handshake_support.h"

namespace {

using quarlo::SecMan;
using quarlo_test::claim_server_settings;
using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

// The session the client cached, by the id the server reported.
quarlo::KeyCacheEntry* cached_session(const std::string& sid) {
  quarlo::KeyCacheEntry* entry = nullptr;
  SecMan::sessionCache()->findById(sid.c_str(), entry);
  return entry;
}

TEST(CommandHandshake, NewSessionWithClaimAndAesThenResume) {
  TestCommandServer server(claim_server_settings());
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  // A daemon with a command socket of its own, so that the request names it.
  quarlo::DaemonCore core;
  core.setOwnCommandAddress("<127.0.0.1:9>");
  quarlo::daemonCore = &core;

  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:hello", HandshakeClient::round_trip(*sock, "hello"));
  EXPECT_TRUE(sock->is_encrypting());
  EXPECT_EQ(0, sock->mac_mode_in_use());  // AES-GCM authenticates every packet
  sock.reset();

  ServerReport first = server.next_report();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ("60010", first["command"]);
  EXPECT_EQ("\"YES\"", first["request.NewSession"]);
  EXPECT_EQ("60021", first["request.Command"]);
  EXPECT_FALSE(first.has("request.AuthCommand"));
  EXPECT_EQ("\"CLAIMTOBE\"", first["request.AuthMethods"]);
  EXPECT_TRUE(first.has("request.CryptoMethods"));
  EXPECT_TRUE(first.has("request.OutgoingNegotiation"));
  EXPECT_EQ("CLAIMTOBE", first["method"]);
  EXPECT_EQ("YES", first["encryption"]);
  EXPECT_EQ("\"AUTHORIZED\"", first["reply.ReturnCode"]);
  EXPECT_EQ("hello", first["payload"]);
  EXPECT_EQ("\"<127.0.0.1:9>\"", first["request.ServerCommandSock"]);

  const std::string sid = first["new_session"];
  quarlo::KeyCacheEntry* entry = cached_session(sid);
  ASSERT_NE(nullptr, entry);
  ASSERT_EQ(2u, entry->keys().size());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_AESGCM, entry->keys()[0]->protocol());
  EXPECT_EQ(32, entry->keys()[0]->key_length());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_BLOWFISH, entry->keys()[1]->protocol());
  ASSERT_EQ(24, entry->keys()[1]->key_length());
  EXPECT_TRUE(std::equal(entry->keys()[1]->key_data(), entry->keys()[1]->key_data() + 24,
                         entry->keys()[0]->key_data()));
  // Every command the server listed maps to the session.
  for (const char* command : {"60021"}) {
    quarlo::MyString mapped;
    EXPECT_EQ(0, SecMan::commandMap().findValue(
                     quarlo::MyString(("{" + server.address() + ",<" + command + ">}").c_str()),
                     mapped));
    EXPECT_STREQ(sid.c_str(), mapped.c_str());
  }

  // The next command resumes: the eight resume attributes, no second
  // authentication, the user from the cached session.
  auto again = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(again.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:again", HandshakeClient::round_trip(*again, "again"));
  std::string cached_user;
  entry->policyAd()->ComputeAttrString("User", cached_user);
  EXPECT_STREQ(cached_user.c_str(), again->full_user());
  again.reset();

  ServerReport second = server.next_report();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(sid, second["resumed"]);
  EXPECT_EQ("skipped", second["authenticated"]);
  std::vector<std::string> names = second.names("request");
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Command", "ConnectSinful", "CryptoMethods",
                                      "ServerCommandSock", "Sid", "UseSession"}),
            names)
      << "the resume set, less AuthCommand (a plain command) and Cookie (another daemon)";
  EXPECT_EQ("again", second["payload"]);
}

}  // namespace
