// The password and token methods in whole command handshakes: the client's
// security manager against the test daemon in its own process,
// each end with its method list, the pool password in the password store
// under a temporary state root, the signing key in the server's key
// directory and the token in the client's token directory.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_entries.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::ServerReport;
using quarlo_test::TestCommandServer;

// The handshake tests' server with another method list (the later setting
// holds).
std::vector<std::string> server_settings(const std::string& methods,
                                         std::vector<std::string> more) {
  more.push_back("SEC_DEFAULT_AUTHENTICATION_METHODS=" + methods);
  return quarlo_test::claim_server_settings(more);
}

// One new session: the command succeeds and its payload comes back.
ServerReport new_session(HandshakeClient& client, TestCommandServer& server,
                         std::string* user = nullptr) {
  quarlo::SecMan::forgetAllSessions();
  auto sock = client.connect(server);
  EXPECT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:x", HandshakeClient::round_trip(*sock, "x"));
  if (user && sock->full_user()) *user = sock->full_user();
  sock.reset();
  return server.next_report();
}

TEST(PasswdHandshake, APasswordSessionAuthenticatesThePoolUserBothWays) {
  quarlo_test::TempDir dir;
  // Both processes read the one password store under this state root.
  setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
  {
    char16_t* login = quarlo::to_wide_text("quarlo_pool@pool.test");
    char16_t* password = quarlo::to_wide_text("pool secret");
    quarlo::lsa_mgr store;
    EXPECT_TRUE(store.storePassword(login, password));
    delete[] login;
    delete[] password;
  }
  TestCommandServer server(server_settings("PASSWORD", {"UID_DOMAIN=pool.test"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "PASSWORD");
  client.set("UID_DOMAIN", "pool.test");

  std::string user;
  const ServerReport report = new_session(client, server, &user);
  unsetenv("QUARLO_STATE_ROOT");
  ASSERT_TRUE(report.complete);
  EXPECT_EQ("\"PASSWORD\"", report["request.AuthMethods"]);
  EXPECT_EQ("PASSWORD", report["method"]);
  EXPECT_EQ("quarlo_pool@pool.test", report["user"]);
  EXPECT_EQ("YES", report["encryption"]);
  EXPECT_EQ("quarlo_pool@pool.test", user);
}

// TOKEN is offered only while should_try_token_auth says so: not without
// keys or tokens (an empty key directory: one that cannot be listed counts
// as a reason to try), not after a token appears until a rescan is asked,
// then with the token.
TEST(PasswdHandshake, ATokenSessionOnceATokenIsFound) {
  quarlo_test::TempDir dir;
  const std::string server_dir = dir / "server";
  const std::string client_dir = dir / "client";
  for (const std::string& path : {server_dir, server_dir + "/tokens.sk", client_dir,
                                  client_dir + "/tokens.sk", client_dir + "/tokens"}) {
    mkdir(path.c_str(), 0700);
  }
  const std::string key = "named key bytes";
  ASSERT_TRUE(quarlo::write_scrambled_secure_file((server_dir + "/tokens.sk/K1").c_str(),
                                                  key.data(), key.size()));
  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("RELEASE_DIR", server_dir.c_str());
  quarlo::insert_config_knob("TRUST_DOMAIN", "pool.test");
  std::string token;
  ASSERT_TRUE(quarlo::issueSignedToken("alice@pool.test", "K1", {"WRITE"}, 600, token, 0, nullptr));
  quarlo::clear_config_knobs();

  TestCommandServer server(
      server_settings("TOKEN,CLAIMTOBE", {"RELEASE_DIR=" + server_dir, "TRUST_DOMAIN=pool.test"}));
  ASSERT_TRUE(server.ok());
  HandshakeClient client;
  client.set("SEC_CLIENT_AUTHENTICATION_METHODS", "TOKEN,CLAIMTOBE");
  client.set("SEC_CLAIMTOBE_USER", "claimer");
  client.set("RELEASE_DIR", client_dir.c_str());
  client.set("SEC_TOKEN_DIRECTORY", (client_dir + "/tokens").c_str());
  client.set("TRUST_DOMAIN", "pool.test");
  quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
  quarlo::reset_token_utils_for_tests();
  quarlo::Quarlo_Auth_Passwd::reset_token_search_for_tests();

  ServerReport report = new_session(client, server);
  EXPECT_EQ("\"CLAIMTOBE\"", report["request.AuthMethods"]) << "no key, no token";
  EXPECT_EQ("CLAIMTOBE", report["method"]);

  std::ofstream(client_dir + "/tokens/tok") << token << "\n";
  report = new_session(client, server);
  EXPECT_EQ("CLAIMTOBE", report["method"]) << "the search result is remembered";

  quarlo::Quarlo_Auth_Passwd::request_token_rescan();
  std::string user;
  report = new_session(client, server, &user);
  EXPECT_EQ("\"TOKEN,CLAIMTOBE\"", report["request.AuthMethods"]);
  EXPECT_EQ("IDTOKENS", report["method"]);
  EXPECT_EQ("alice@pool.test", report["user"]);
  EXPECT_EQ(0u, user.find("quarlo_pool@")) << "the client authenticated the server as the pool";
  quarlo::install_security_method_hooks(nullptr);
}

}  // namespace
