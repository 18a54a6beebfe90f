// The certificate map applied to an authenticated name, its reloading, the
// splitting of user-at-domain texts, and the security manager's
// authentication for a permission level.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::Authentication;
using quarlo::ErrorStack;
using quarlo::SecMan;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::EndResults;
using quarlo_test::run_ends;
using quarlo_test::TempDir;
using quarlo_test::write_file;

class MappingTest : public testing::Test {
 protected:
  MappingTest() {
    world_.set("UID_DOMAIN", "uid.example");
    world_.set("SEC_CLAIMTOBE_USER", "alice");
    map_path_ = dir_ / "certificate.map";
  }
  void use_map(const std::string& text) {
    write_file(map_path_, text);
    world_.set("CERTIFICATE_MAPFILE", map_path_.c_str());
  }
  // The server's identity after one claim of the configured user.
  std::string server_identity_after_claim() {
    AuthPair pair;
    const EndResults results = run_ends(
        [&] { return pair.client.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr); },
        [&] { return pair.server.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr); });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(1, results.server);
    return pair.server.full_user();
  }
  AuthWorld world_;
  quarlo_test::LogCapture log_;
  TempDir dir_;
  std::string map_path_;
};

TEST_F(MappingTest, AMapEntryRewritesUserAndDomain) {
  struct Case {
    const char* claimed;
    const char* map;  // null: no CERTIFICATE_MAPFILE
    const char* identity;
  };
  const Case cases[] = {
      {"alice", "CLAIMTOBE alice Bob@Other.ORG\n", "Bob@other.org"},
      // Principals are patterns unless CERTIFICATE_MAPFILE_ASSUME_HASH_KEYS.
      {"alice", "CLAIMTOBE ^a(.*)$ \\1\n", "lice@uid.example"},
      {"carol", "CLAIMTOBE alice bob@other.org\n", "carol"},
      // Another method's entry does not apply.
      {"alice", "KERBEROS alice bob@other.org\n", "alice"},
      {"alice", nullptr, "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map ? c.map : "no map");
    world_.set("SEC_CLAIMTOBE_USER", c.claimed);
    if (c.map) {
      use_map(c.map);
    } else {
      quarlo::config_put_knob("CERTIFICATE_MAPFILE", nullptr);
    }
    Authentication::requestMapFileReload();
    EXPECT_EQ(c.identity, server_identity_after_claim());
  }
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATION: found user Bob@Other.ORG, splitting."));
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATION: did not find user carol."));
}

TEST_F(MappingTest, TheMapIsReadOnceUntilAReloadIsAsked) {
  use_map("CLAIMTOBE alice bob@one.example\n");
  EXPECT_EQ("bob@one.example", server_identity_after_claim());
  use_map("CLAIMTOBE alice dave@two.example\n");
  EXPECT_EQ("bob@one.example", server_identity_after_claim());
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATION: map file already loaded."));

  Authentication::requestMapFileReload();
  EXPECT_EQ("dave@two.example", server_identity_after_claim());

  use_map("CLAIMTOBE alice erin@three.example\n");
  SecMan::reloadConfig();
  EXPECT_EQ("erin@three.example", server_identity_after_claim());

  // A map that cannot be read maps nothing and is not retried until asked.
  world_.set("CERTIFICATE_MAPFILE", (dir_ / "missing.map").c_str());
  SecMan::reloadConfig();
  EXPECT_EQ("alice", server_identity_after_claim());
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATION: Error parsing"));
}

TEST_F(MappingTest, ASciTokensNameMappedOnlyWithASlashNeedsTheKnob) {
  use_map(
      "SCITOKENS https://issuer.example,sub7/ carol@token.example\n"
      "SCITOKENS https://issuer.example,sub8 dan@token.example\n");
  struct Case {
    const char* name;
    const char* allow_extra_slash;
    const char* identity;
  };
  const Case cases[] = {
      {"https://issuer.example,sub7", nullptr, "alice"},
      {"https://issuer.example,sub7", "true", "carol@token.example"},
      {"https://issuer.example,sub8", nullptr, "dan@token.example"},
      {"https://issuer.example,sub9", "true", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.allow_extra_slash ? " allowed" : ""));
    quarlo::config_put_knob("SEC_SCITOKENS_ALLOW_EXTRA_SLASH", c.allow_extra_slash);
    AuthPair pair;
    Authentication on_server(&pair.server);
    run_ends(
        [&] { return pair.client.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr); },
        [&] {
          return on_server.authenticateWithTimeout(nullptr, "CLAIMTOBE", nullptr, -1, false);
        });
    on_server.mapAuthenticatedName(quarlo::AUTH_METHOD_SCITOKENS, "SCITOKENS", c.name);
    EXPECT_STREQ(c.identity, on_server.userAtDomain());
  }
  EXPECT_EQ(1,
            log_.count_containing("MAPFILE: ERROR: The CERTIFICATE_MAPFILE entry for SCITOKENS"));
  EXPECT_EQ(1, log_.count_containing("This was allowed because SEC_SCITOKENS_ALLOW_EXTRA_SLASH"));
}

TEST_F(MappingTest, SplittingCutsTheTextAndFallsBackToTheUidDomain) {
  const std::string long_user(250, 'u');
  const std::string long_name = long_user + "@" + std::string(49, 'd');
  ASSERT_EQ(300u, long_name.size());
  struct Case {
    std::string text;
    const char* uid_domain;
    std::string user;
    std::string domain;
  };
  const Case cases[] = {
      {"bob@Site.Example", "uid.example", "bob", "Site.Example"},
      {"bob", "uid.example", "bob", "uid.example"},
      {"bob", nullptr, "bob", ""},
      {"@site", nullptr, "", "site"},
      {"a@b@c", nullptr, "a", "b@c"},
      {long_name, nullptr, long_user, "dddd"},
      {std::string(300, 'x'), "uid.example", std::string(255, 'x'), "uid.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    quarlo::config_put_knob("UID_DOMAIN", c.uid_domain);
    char* user = nullptr;
    char* domain = nullptr;
    Authentication::splitUserDomain(c.text.c_str(), &user, &domain);
    EXPECT_EQ(c.user, user);
    EXPECT_EQ(c.domain, domain);
    free(user);
    free(domain);
  }
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATION: UID_DOMAIN not defined."));
}

TEST_F(MappingTest, AuthenticationForAPermissionUsesThatLevelsSettings) {
  world_.set("SEC_WRITE_AUTHENTICATION_METHODS", "ANONYMOUS");
  world_.set("SEC_WRITE_AUTHENTICATION_TIMEOUT", "7");
  world_.set("SEC_READ_AUTHENTICATION_METHODS", "CLAIMTOBE");
  struct Case {
    quarlo::PermissionLevel level;
    const char* method;
    const char* timeout_line;  // null: no deadline
  };
  const Case cases[] = {
      {quarlo::WRITE, "ANONYMOUS", "AUTHENTICATE: setting timeout for (unknown) to 7."},
      {quarlo::READ, "CLAIMTOBE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    log_.clear();
    AuthPair pair;
    ErrorStack errors;
    const EndResults results =
        run_ends([&] { return SecMan::authenticateForPermission(&pair.client, c.level, &errors); },
                 [&] { return SecMan::authenticateForPermission(&pair.server, c.level, &errors); });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(1, results.server);
    EXPECT_STREQ(c.method, pair.server.auth_method_used());
    EXPECT_EQ(c.timeout_line != nullptr,
              log_.has_line_containing(c.timeout_line ? c.timeout_line : "setting timeout for"));
    EXPECT_EQ(10, pair.client.current_timeout());
  }

  // The keyed form carries the server's key.
  AuthPair pair;
  quarlo::CryptKey* server_key =
      new quarlo::CryptKey(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16,
                           quarlo::CRYPT_PROTOCOL_BLOWFISH, 60);
  quarlo::CryptKey* client_key = nullptr;
  const EndResults results = run_ends(
      [&] {
        return SecMan::authenticateForPermissionWithKey(&pair.client, client_key, quarlo::WRITE,
                                                        nullptr);
      },
      [&] {
        return SecMan::authenticateForPermissionWithKey(&pair.server, server_key, quarlo::WRITE,
                                                        nullptr);
      });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  ASSERT_NE(nullptr, client_key);
  EXPECT_EQ(16, client_key->key_length());
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_BLOWFISH, client_key->protocol());
  delete client_key;
  delete server_key;
}

TEST(SecManAuthenticationDeathTest, ANullSocketIsFatal) {
  AuthWorld world;
  EXPECT_EXIT(SecMan::authenticateForPermission(nullptr, quarlo::WRITE, nullptr),
              testing::ExitedWithCode(4), quarlo_test::regex_quoted("Assertion ERROR on (s)"));
  quarlo::CryptKey* key = nullptr;
  EXPECT_EXIT(SecMan::authenticateForPermissionWithKey(nullptr, key, quarlo::WRITE, nullptr),
              testing::ExitedWithCode(4), quarlo_test::regex_quoted("Assertion ERROR on (s)"));
}

}  // namespace
