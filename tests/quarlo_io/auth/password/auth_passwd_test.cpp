// The password and token method through the authentication driver, with
// the client and the server in separate processes over loopback, each with
// its own configuration: pool passwords in each end's own password store,
// signing keys in the server's key directory, tokens in the client's token
// directory.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_entries.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "tests/quarlo_io/auth/password/passwd_auth_ends.h"

namespace auth_passwd_test {
namespace {

using quarlo_test::EndSetup;
using quarlo_test::PasswdExchange;
using quarlo_test::run_passwd_exchange;

// A fixed time makes token ages and expiry exact to the second, however long a test runs.
constexpr int64_t kNow = 1800000000;
// Mixed case on purpose: the names the tests expect carry this domain in lower case.
constexpr const char* kServerDomain = "Server.Test";
constexpr const char* kClientDomain = "client.test";
constexpr const char* kIssuer = "server.test";

// Where each end keeps its state, under one temporary directory.
class PasswdAuthTest : public testing::Test {
 protected:
  // mkdir makes one level at a time, so each end's directory comes before the directory inside it.
  PasswdAuthTest() {
    mkdir(server_dir().c_str(), 0700);
    mkdir(client_dir().c_str(), 0700);
    mkdir(key_dir().c_str(), 0700);
    mkdir(token_dir().c_str(), 0700);
  }
  // The token owner, the remembered token search and the cached signing state belong to the
  // process and not to this object. They are reset while dir_ still exists, so the next test does
  // not start with answers about these directories.
  ~PasswdAuthTest() override {
    quarlo::SecMan::setTokenOwner("");
    quarlo::Quarlo_Auth_Passwd::reset_token_search_for_tests();
    quarlo::reset_token_utils_for_tests();
  }

  std::string server_dir() const { return dir_ / "server"; }
  std::string client_dir() const { return dir_ / "client"; }
  // Keys are looked up in tokens.sk under RELEASE_DIR, so this path has to agree with the knob
  // that token_server sets.
  std::string key_dir() const { return server_dir() + "/tokens.sk"; }
  std::string token_dir() const { return client_dir() + "/tokens"; }

  // Returns void because ASSERT_TRUE needs that. A failed write ends this helper and marks the
  // test as failed, but does not stop the test that called it.
  static void write_key(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(quarlo::write_scrambled_secure_file(path.c_str(), bytes.data(), bytes.size()));
  }
  // There is one file name, so a later token replaces the earlier one and the client has a single
  // candidate. The temporary stream closes at the end of the statement, which puts the whole token
  // on disk before an exchange starts.
  void write_token(const std::string& token) const {
    std::ofstream(token_dir() + "/tok") << token << "\n";
  }

  // Each end's password store under its own state root, holding the pool
  // password of its own domain.
  EndSetup password_end(const char* domain, const std::string& pool_password,
                        const std::string& state) const {
    EndSetup setup;
    setup.knobs = {{"UID_DOMAIN", domain}};
    // This runs later, inside the process of the end it belongs to, so the state root set here
    // does not reach the other end. The strings are captured by value because the function has
    // returned by then; domain is a bare pointer and must outlive the exchange.
    setup.prepare = [state, domain, pool_password] {
      setenv("QUARLO_STATE_ROOT", state.c_str(), 1);
      const std::string login = std::string("quarlo_pool@") + domain;
      // The wide texts are allocated with new[] and belong to the caller, who releases them once
      // the password is stored.
      char16_t* wide_login = quarlo::to_wide_text(login.c_str());
      char16_t* wide_password = quarlo::to_wide_text(pool_password.c_str());
      quarlo::lsa_mgr store;
      store.storePassword(wide_login, wide_password);
      delete[] wide_login;
      delete[] wide_password;
    };
    return setup;
  }

  // The time applies to the server alone. A test can move the server past a token's expiry while
  // the client stays at kNow and still offers the token.
  EndSetup token_server(int64_t now = kNow) const {
    EndSetup setup;
    setup.knobs = {
        {"RELEASE_DIR", server_dir()}, {"TRUST_DOMAIN", kIssuer}, {"UID_DOMAIN", kServerDomain}};
    setup.prepare = [now] { quarlo_platform::fix_wall_clock(now); };
    return setup;
  }
  // The client has its own RELEASE_DIR, where the fixture makes no key directory. It can present a
  // token from token_dir but cannot sign one unless a test gives it a key.
  EndSetup token_client() const {
    EndSetup setup;
    setup.knobs = {{"RELEASE_DIR", client_dir()},
                   {"SEC_TOKEN_DIRECTORY", token_dir()},
                   {"TRUST_DOMAIN", "client.test"},
                   {"UID_DOMAIN", kClientDomain}};
    setup.prepare = [] { quarlo_platform::fix_wall_clock(kNow); };
    return setup;
  }

  // A token issued by the server's own issuing code, at the given time.
  std::string issue(const std::string& key_id, const std::string& identity,
                    const std::vector<std::string>& scopes, int lifetime, int64_t at = kNow) const {
    // Issuing happens in the test process, which briefly takes on the server's configuration.
    // Knobs and cached signing state are cleared first so that the key is read from the server's
    // directory and not remembered from another one.
    quarlo::clear_config_knobs();
    quarlo::reset_token_utils_for_tests();
    quarlo::insert_config_knob("RELEASE_DIR", server_dir().c_str());
    quarlo::insert_config_knob("TRUST_DOMAIN", kIssuer);
    // The issue time comes from the clock. Issued at kNow - 7200, a token is 7200 seconds old for
    // a server that runs at kNow.
    quarlo_platform::fix_wall_clock(at);
    std::string token;
    EXPECT_TRUE(quarlo::issueSignedToken(identity, key_id, scopes, lifetime, token, 0, nullptr));
    quarlo_platform::reset_wall_clock();
    // Afterwards just the loopback knobs are left. A test that had set others before calling
    // issue() has to set them again.
    quarlo_test::loopback_knobs_only();
    return token;
  }

  // A token signed as this system signs, but with any header and key.
  static std::string forge(const std::string& algorithm, const std::string& key_id,
                           const std::string& stored_key, const std::string& subject) {
    // Tokens are signed with a key derived from the stored bytes, not with the bytes themselves.
    // Salt, label and length must match what the server uses, or it would reach a different
    // signature for the same token.
    unsigned char jwt_key[32];
    EXPECT_EQ(0, quarlo::hkdf_sha256(
                     reinterpret_cast<const unsigned char*>(stored_key.data()), stored_key.size(),
                     reinterpret_cast<const unsigned char*>("tolvexar"), 8,
                     reinterpret_cast<const unsigned char*>("master jwt"), 10, jwt_key, 32));
    quarlo::JwtBuilder builder;
    // No exp and no jti: a forged token has no expiry, so expiry cannot be the reason it is
    // refused.
    builder.header("kid", key_id).claim("iss", kIssuer).claim("sub", subject).claim("iat", kNow);
    std::string token;
    const std::string key(reinterpret_cast<const char*>(jwt_key), 32);
    // sign() returns false for an algorithm it does not support, such as RS256, and that is what
    // leads to the handmade header.
    if (builder.sign(algorithm, key, token)) return token;
    // An algorithm the builder does not sign with: the header by hand, any
    // signature.
    EXPECT_TRUE(builder.sign("HS256", key, token));
    const std::string header = "{\"alg\":\"" + algorithm + "\",\"kid\":\"" + key_id + "\"}";
    // A token is header.payload.signature, so the text from the first dot on keeps the payload and
    // the HS256 signature. The signature does not fit the new header; the case that uses this
    // expects a refusal over the algorithm.
    return quarlo::base64url_encode(header) + token.substr(token.find('.'));
  }

  quarlo_test::AuthWorld world_;
  quarlo_test::TempDir dir_;
};

// ---- password mode --------------------------------------------------------------

TEST_F(PasswdAuthTest, SamePoolPasswordAuthenticatesBothEndsAsThePoolUser) {
  const PasswdExchange result = run_passwd_exchange(
      "PASSWORD", password_end(kClientDomain, "pool secret", client_dir() + "/state"), "PASSWORD",
      password_end(kServerDomain, "pool secret", server_dir() + "/state"));
  EXPECT_EQ(1, result.client.result);
  EXPECT_EQ(1, result.server.result);
  // The client learns the server's domain, lower case; the server keeps its
  // own, whatever domain the client's name carried.
  EXPECT_EQ("quarlo_pool@server.test", result.client.user);
  EXPECT_EQ("quarlo_pool@server.test", result.server.user);
  EXPECT_EQ("PASSWORD", result.client.method);
  // The status is 0, the login name has 11 + 1 + 11 = 23 characters, and the challenge has 256
  // bytes.
  EXPECT_TRUE(result.server.logged("Received: 0, 23(quarlo_pool@client.test), 256"));
  // The session key crossed under the method's wrap and unwrap.
  ASSERT_EQ(32u, result.server.key.size());
  EXPECT_EQ(result.server.key, result.client.key);
}

TEST_F(PasswdAuthTest, DifferentPoolPasswordsFailAtBothEnds) {
  const PasswdExchange result = run_passwd_exchange(
      "PASSWORD", password_end(kClientDomain, "pool secret", client_dir() + "/state"), "PASSWORD",
      password_end(kServerDomain, "other secret", server_dir() + "/state"));
  EXPECT_EQ(0, result.client.result);
  EXPECT_EQ(0, result.server.result);
  // The client is the first to notice, because the server's hash arrives in message 2 before the
  // client has sent its own.
  EXPECT_TRUE(
      result.client.logged("Hash supplied by server doesn't match that calculated by the client."));
  // The client still sends its next message, with empty fields. This is how the server learns of
  // the failure instead of waiting for a hash.
  EXPECT_TRUE(result.client.logged("Client sending: 0() 0 0"));
  EXPECT_TRUE(result.server.logged("Error from client."));
  EXPECT_EQ("unauthenticated@unmapped", result.server.user);
}

TEST_F(PasswdAuthTest, AClientWithoutPoolPasswordFailsInItsSecondMessage) {
  EndSetup client = password_end(kClientDomain, "pool secret", client_dir() + "/state");
  // Replaces the whole prepare step: the state root is set as before, but no password is stored
  // under it.
  client.prepare = [state = client_dir() + "/state"] {
    setenv("QUARLO_STATE_ROOT", state.c_str(), 1);
  };
  const PasswdExchange result =
      run_passwd_exchange("PASSWORD", client, "PASSWORD",
                          password_end(kServerDomain, "pool secret", server_dir() + "/state"));
  EXPECT_EQ(0, result.client.result);
  EXPECT_EQ(0, result.server.result);
  EXPECT_TRUE(result.client.logged("Failed to fetch pool password"));
  // The server had its password and answered without an error, so the failure reaches it with the
  // client's next message.
  EXPECT_TRUE(result.server.logged("In server_send: 0."));
  EXPECT_TRUE(result.client.logged("Client sending: 0() 0 0"));
  EXPECT_TRUE(result.server.logged("Error from client."));
}

// ---- token mode -----------------------------------------------------------------

TEST_F(PasswdAuthTest, AnIssuedTokenAuthenticatesItsSubjectWithItsScopes) {
  // The key has to be in place before issue(), which signs with it. The server later reads the
  // same file to check the token.
  write_key(key_dir() + "/K1", "named key bytes");
  const std::string token = issue("K1", "alice@client.test", {"READ", "WRITE"}, 600);
  // The token's scope gets a third entry that names no authorization.
  quarlo::JwtToken decoded;
  ASSERT_TRUE(quarlo::JwtToken::decode(token, decoded));
  std::string jti;
  // The token id is made by the issuer, so the expected value has to be read back from the token.
  ASSERT_TRUE(decoded.payload_string("jti", jti));
  write_token(token);

  EndSetup client = token_client();
  const PasswdExchange result = run_passwd_exchange("TOKEN", client, "TOKEN", token_server());
  EXPECT_EQ(1, result.client.result);
  EXPECT_EQ(1, result.server.result);
  EXPECT_EQ("alice@client.test", result.server.user);
  EXPECT_EQ("quarlo_pool@server.test", result.client.user);
  // The method is requested as TOKEN but reported under this name.
  EXPECT_EQ("IDTOKENS", result.server.method);
  EXPECT_EQ(result.server.key, result.client.key);
  EXPECT_EQ("alice@client.test", result.server.policy.at("AuthTokenSubject"));
  EXPECT_EQ(kIssuer, result.server.policy.at("AuthTokenIssuer"));
  EXPECT_EQ(jti, result.server.policy.at("AuthTokenId"));
  // The issuer puts "quarlo:/" in front of each scope it is given, so READ becomes quarlo:/READ in
  // the token and in the policy.
  EXPECT_EQ("quarlo:/READ,quarlo:/WRITE", result.server.policy.at("AuthTokenScopes"));
  // The prefix is gone here, and a comma follows each entry, the last one included.
  EXPECT_EQ("READ,WRITE,", result.server.policy.at("LimitAuthorization"));
  // A "#" and the expiry in seconds: 1800000000 + 600 gives "#1800000600".
  EXPECT_EQ("#" + std::to_string(kNow + 600), result.server.policy.at("TokenExpirationTime"));
}

TEST_F(PasswdAuthTest, ScopesWithoutThePrefixAreKeptButAuthorizeNothing) {
  const std::string stored = "named key bytes";
  write_key(key_dir() + "/K1", stored);
  // Built by hand because issue() prefixes its scopes and forge() sets none. The key is derived as
  // in forge(), so the server accepts the signature.
  unsigned char jwt_key[32];
  ASSERT_EQ(0, quarlo::hkdf_sha256(
                   reinterpret_cast<const unsigned char*>(stored.data()), stored.size(),
                   reinterpret_cast<const unsigned char*>("tolvexar"), 8,
                   reinterpret_cast<const unsigned char*>("master jwt"), 10, jwt_key, 32));
  quarlo::JwtBuilder builder;
  builder.header("kid", "K1")
      .claim("iss", kIssuer)
      .claim("sub", "bob@client.test")
      .claim("iat", kNow)
      .claim("jti", "abc")
      .claim("scope", "quarlo:/READ quarlo:/WRITE openid");
  std::string token;
  // Signed with HS384, which the server has to accept as well as HS256.
  ASSERT_TRUE(builder.sign("HS384", std::string(reinterpret_cast<char*>(jwt_key), 32), token));
  write_token(token);

  const PasswdExchange result =
      run_passwd_exchange("TOKEN", token_client(), "TOKEN", token_server());
  ASSERT_EQ(1, result.server.result);
  // The scope claim separates its entries with blanks, the policy with commas. openid is kept here
  // but adds nothing to LimitAuthorization below.
  EXPECT_EQ("quarlo:/READ,quarlo:/WRITE,openid", result.server.policy.at("AuthTokenScopes"));
  EXPECT_EQ("READ,WRITE,", result.server.policy.at("LimitAuthorization"));
  EXPECT_EQ("abc", result.server.policy.at("AuthTokenId"));
  // A token without exp leaves the attribute out altogether instead of giving it an empty or zero
  // value.
  EXPECT_EQ(0u, result.server.policy.count("TokenExpirationTime"));
}

// The server's checks of a presented token. Every refusal is the
// server's, sent as -1 in message 2: the client logs that it propagates it,
// and neither end authenticates. The limits themselves are accepted.
class TokenChecks : public PasswdAuthTest {
 protected:
  struct Case {
    const char* name;
    std::string token;
    std::map<std::string, std::string> server_knobs;
    int64_t server_now;
    const char* refusal;  // the server's line; null when accepted
  };

  // The base constructor has already made the key directory. The tests need K1 there both to issue
  // tokens and to have them checked.
  TokenChecks() { write_key(key_dir() + "/K1", kStored); }

  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      write_token(c.token);
      EndSetup server = token_server(c.server_now);
      // Inserting a range into a map does not replace keys that are already there. A case can add
      // knobs such as an age limit but cannot change those from token_server.
      server.knobs.insert(c.server_knobs.begin(), c.server_knobs.end());
      const PasswdExchange result = run_passwd_exchange("TOKEN", token_client(), "TOKEN", server);
      const bool accepted = c.refusal == nullptr;
      EXPECT_EQ(accepted ? 1 : 0, result.client.result);
      EXPECT_EQ(accepted ? 1 : 0, result.server.result);
      // An accepted case must therefore carry a token whose subject is alice@c.
      EXPECT_EQ(accepted ? "alice@c" : "unauthenticated@unmapped", result.server.user);
      if (!accepted) {
        EXPECT_TRUE(result.server.logged(c.refusal));
        // The refusal has to be sent as well as logged. Without the -1 the client would have no
        // answer to propagate.
        EXPECT_TRUE(result.server.logged("In server_send: -1."));
        EXPECT_TRUE(result.client.logged("PW: Client received ERROR from server, propagating"));
      }
    }
  }

  static constexpr const char* kStored = "named key bytes";
  const std::map<std::string, std::string> max_age_ = {{"SEC_TOKEN_MAX_AGE", "3600"}};
  const std::map<std::string, std::string> revoke_mallory_ = {
      {"SEC_TOKEN_REVOCATION_EXPR", "sub == \"mallory@c\""}};
};

TEST_F(TokenChecks, KeyAgeExpiryRevocationAndAlgorithmRefuse) {
  // A key file outside the key directory whose bytes the client knows, and
  // an empty key inside it.
  write_key(server_dir() + "/outside", "outside key bytes");
  { std::ofstream(key_dir() + "/K0"); }
  // With owner-only access the empty file differs from a usable key in nothing but its length,
  // which is what the case is about.
  chmod((key_dir() + "/K0").c_str(), 0600);
  // Each token has one fault. An age of 7200 exceeds 3600; a lifetime of 100 seen at kNow + 101 is
  // 1 second past expiry. The RS256 token names the real K1, so the key lookup is not what stops
  // it. From tokens.sk, "../outside" would lead to an existing key that matches the token, so the
  // name itself must be refused. The empty key must count as no key, since a client could guess
  // its bytes.
  run({
      {"unknown key",
       forge("HS256", "K2", "another key", "alice@c"),
       {},
       kNow,
       "Failed to fetch key named K2"},
      {"too old", issue("K1", "alice@c", {}, -1, kNow - 7200), max_age_, kNow,
       "User token age (7200) is greater than max age (3600); rejecting"},
      {"expired",
       issue("K1", "alice@c", {}, 100),
       {},
       kNow + 101,
       "User token has been expired for 1 seconds."},
      {"revoked", issue("K1", "mallory@c", {}, 600), revoke_mallory_, kNow, "has been revoked."},
      {"algorithm",
       forge("RS256", "K1", kStored, "alice@c"),
       {},
       kNow,
       "Can't authenticate: HKDF error."},
      {"kid outside the key directory",
       forge("HS256", "../outside", "outside key bytes", "alice@c"),
       {},
       kNow,
       "Failed to fetch key named ../outside"},
      {"empty key", forge("HS256", "K0", "", "alice@c"), {}, kNow, "Failed to fetch key named K0"},
  });
}

TEST_F(TokenChecks, TheLimitsThemselvesAreAccepted) {
  // Both limits include their end: an age of exactly 3600 passes, and so does a token whose expiry
  // equals the server's time. A maximum age of 0 turns the check off, so the token of 7200 seconds
  // is accepted. Lifetime -1 gives a token without expiry, which leaves age as the one thing
  // tested. The last case keeps the revocation expression but with a subject it does not match.
  run({
      {"age at the limit", issue("K1", "alice@c", {}, -1, kNow - 3600), max_age_, kNow, nullptr},
      {"no age limit",
       issue("K1", "alice@c", {}, -1, kNow - 7200),
       {{"SEC_TOKEN_MAX_AGE", "0"}},
       kNow,
       nullptr},
      {"exp equal to now", issue("K1", "alice@c", {}, 100), {}, kNow + 100, nullptr},
      {"not revoked", issue("K1", "alice@c", {}, 600), revoke_mallory_, kNow, nullptr},
  });
}

TEST_F(PasswdAuthTest, ATokenUnderTheSameNameButOtherBytesFailsTheServersHash) {
  write_key(key_dir() + "/K1", "the server's bytes");
  // The server finds a key named K1, so the lookup succeeds. It then computes another signature
  // over the same token text and so another shared secret, and the mismatch shows up in the
  // hashes.
  write_token(forge("HS256", "K1", "the client's bytes", "alice@c"));
  const PasswdExchange result =
      run_passwd_exchange("TOKEN", token_client(), "TOKEN", token_server());
  EXPECT_EQ(0, result.client.result);
  EXPECT_EQ(0, result.server.result);
  // As with differing pool passwords, the client sees it first, because it checks the server's
  // hash before it sends its own.
  EXPECT_TRUE(
      result.client.logged("Hash supplied by server doesn't match that calculated by the client."));
  EXPECT_TRUE(result.server.logged("Error from client."));
}

// ---- the pool token ---------------------------------------------------------------

TEST_F(PasswdAuthTest, WithoutATokenTheClientSignsAPoolTokenWithAKeyTheServerAnnounced) {
  const std::string pool = "shared pool key";
  write_key(key_dir() + "/POOL", pool);
  // The fixture makes a key directory for the server alone, so the client's is made here. It holds
  // the same bytes under the same name, which lets the server check what the client signs.
  mkdir((client_dir() + "/tokens.sk").c_str(), 0700);
  write_key(client_dir() + "/tokens.sk/POOL", pool);

  EndSetup client = token_client();
  // Overrides the client's usual trust domain: a pool token is signed just for a server that
  // announces the domain the client itself has.
  client.knobs["TRUST_DOMAIN"] = kIssuer;
  // The client has no K9, so it must go on to the second name and not give up at the first.
  client.server_announces = {{"TrustDomain", kIssuer}, {"IssuerKeys", "K9, POOL"}};
  PasswdExchange result = run_passwd_exchange("TOKEN", client, "TOKEN", token_server());
  EXPECT_EQ(1, result.client.result);
  EXPECT_EQ(1, result.server.result);
  // The subject ends at the "@" with no domain after it, and the server keeps it like that.
  EXPECT_EQ("quarlo_pool@", result.server.user);
  EXPECT_EQ("quarlo_pool@", result.server.policy.at("AuthTokenSubject"));

  // Not for another user's command.
  quarlo::SecMan::setTokenOwner("nosuchowner");
  result = run_passwd_exchange("TOKEN", client, "TOKEN", token_server());
  quarlo::SecMan::setTokenOwner("");
  EXPECT_EQ(0, result.client.result);
  EXPECT_EQ(0, result.server.result);
  // The client gives up before it has a name to send, but still tells the server, which logs that
  // it passes the error on.
  EXPECT_TRUE(result.client.logged("PW: Failed to fetch a login name"));
  EXPECT_TRUE(result.server.logged("PW: Server received ERROR from client, propagating"));
}

TEST_F(PasswdAuthTest, NoPoolTokenForAnotherTrustDomainOrWithoutAnnouncedKeys) {
  write_key(key_dir() + "/POOL", "shared pool key");
  struct Case {
    const char* trust_domain;
    const char* announced_keys;
  };
  // Either condition is enough to prevent a pool token: in the first case the trust domains
  // differ, in the second they agree but no key is announced.
  for (const Case& c : {Case{"other.test", "POOL"}, Case{kIssuer, ""}}) {
    EndSetup client = token_client();
    client.knobs["TRUST_DOMAIN"] = c.trust_domain;
    client.server_announces = {{"TrustDomain", kIssuer}};
    // For an empty value the attribute is left out, so the client sees a server that says nothing
    // about its keys.
    if (*c.announced_keys) client.server_announces["IssuerKeys"] = c.announced_keys;
    const PasswdExchange result = run_passwd_exchange("TOKEN", client, "TOKEN", token_server());
    EXPECT_EQ(0, result.client.result);
    EXPECT_TRUE(result.client.logged("TOKEN: No token found."));
  }
}

// ---- wrap and unwrap ------------------------------------------------------------------

TEST_F(PasswdAuthTest, WrapStartsEveryCallFromTheInitialVector) {
  // The sockets are not connected. Wrap and unwrap work on buffers in memory and exchange nothing
  // with a peer.
  quarlo::ReliSock sock_a;
  quarlo::ReliSock sock_b;
  quarlo::Quarlo_Auth_Passwd a(&sock_a, quarlo::Quarlo_Auth_Passwd::kTokenMode);
  quarlo::Quarlo_Auth_Passwd b(&sock_b, quarlo::Quarlo_Auth_Passwd::kTokenMode);
  EXPECT_FALSE(a.isUsable());
  // Nineteen values are given for 20 elements, so the last byte is zero. sizeof passes all 20.
  const unsigned char key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  ASSERT_TRUE(a.set_session_key_bytes(key, sizeof(key)));
  ASSERT_TRUE(b.set_session_key_bytes(key, sizeof(key)));
  // The refused call also discards the key set two lines earlier, which the failing unwrap below
  // depends on.
  EXPECT_FALSE(a.set_session_key_bytes(nullptr, 20));
  ASSERT_TRUE(b.isUsable());

  const std::string input = "a session key of some length";
  char* first = nullptr;
  int first_length = 0;
  char* second = nullptr;
  int second_length = 0;
  ASSERT_TRUE(b.wrap(input.data(), static_cast<int>(input.size()), first, first_length));
  ASSERT_TRUE(b.wrap(input.data(), static_cast<int>(input.size()), second, second_length));
  // Equal input gives equal output under the same key, because no cipher state carries over from
  // one call to the next. A receiver can therefore unwrap a buffer without knowing how many came
  // before it.
  EXPECT_EQ(std::string(first, first_length), std::string(second, second_length));
  EXPECT_NE(input, std::string(first, first_length));

  char* plain = nullptr;
  int plain_length = 0;
  EXPECT_FALSE(a.unwrap(first, first_length, plain, plain_length)) << "a has no key any more";
  ASSERT_TRUE(a.set_session_key_bytes(key, sizeof(key)));
  // The buffer was wrapped by b and is opened by a: two objects with the same key bytes agree
  // without having exchanged anything.
  ASSERT_TRUE(a.unwrap(first, first_length, plain, plain_length));
  EXPECT_EQ(input, std::string(plain, plain_length));

  // An empty input fails and leaves no buffer behind.
  EXPECT_FALSE(a.wrap(input.data(), 0, plain, plain_length));
  // The earlier unwrap had set both outputs, so the null and the zero must come from the failing
  // call.
  EXPECT_EQ(nullptr, plain);
  EXPECT_EQ(0, plain_length);
  // Buffers made by wrap belong to the caller and are released with free().
  free(first);
  free(second);
}

// ---- what the security policy asks ---------------------------------------------------

class TokenOffer : public PasswdAuthTest {
 protected:
  // These tests ask the static functions in the test process itself, so the knobs are set directly
  // and not through an EndSetup. The search is reset first, or an answer remembered from another
  // test would stand.
  TokenOffer() {
    quarlo::Quarlo_Auth_Passwd::reset_token_search_for_tests();
    quarlo::insert_config_knob("RELEASE_DIR", server_dir().c_str());
    quarlo::insert_config_knob("SEC_TOKEN_DIRECTORY", token_dir().c_str());
    quarlo::insert_config_knob("TRUST_DOMAIN", kIssuer);
  }
  quarlo_test::LogCapture log_;
};

TEST_F(TokenOffer, ANamedKeyIsReasonEnoughAndIsAnnounced) {
  jovalin::Jovalin record;
  // Having no key is not an error: the call succeeds and leaves the attribute out of the record.
  EXPECT_TRUE(quarlo::Quarlo_Auth_Passwd::insert_preauth_metadata(record));
  EXPECT_EQ("<absent>", quarlo_test::attr_text(record, "IssuerKeys"));

  write_key(key_dir() + "/K1", "named key");
  write_key(key_dir() + "/POOL", "pool key");
  // The call above has already looked for keys while there were none. Without the reset that
  // result could hide the two files just written.
  quarlo::reset_signing_key_cache();
  EXPECT_TRUE(quarlo::Quarlo_Auth_Passwd::should_try_token_auth());
  EXPECT_TRUE(log_.has_line_containing(
      "Can try token auth because we have at least one named credential."));
  EXPECT_TRUE(quarlo::Quarlo_Auth_Passwd::insert_preauth_metadata(record));
  // The names are joined with a comma and a blank, the form in which a client is given them in the
  // pool token test.
  EXPECT_EQ("K1, POOL", quarlo_test::attr_text(record, "IssuerKeys"));
}

TEST_F(TokenOffer, TheTokenSearchRunsOncePerRescan) {
  // With neither a key nor a token there is nothing to offer. This call does the one search that
  // the count below refers to.
  EXPECT_FALSE(quarlo::Quarlo_Auth_Passwd::should_try_token_auth());
  EXPECT_EQ(1, log_.count_containing("Looking for tokens in directory"));

  // A token appears: the remembered answer stands until a rescan is asked.
  write_key(key_dir() + "/K1", "named key");
  const std::string token = issue("K1", "alice@c", {}, 600);
  // The key was needed just to sign the token. If it stayed, a named key would be reason enough to
  // try token authentication, and the test would say nothing about the token search.
  std::remove((key_dir() + "/K1").c_str());
  // issue() has cleared the fixture's knobs, so the directories have to be set again before the
  // next question.
  quarlo::insert_config_knob("RELEASE_DIR", server_dir().c_str());
  quarlo::insert_config_knob("SEC_TOKEN_DIRECTORY", token_dir().c_str());
  write_token(token);
  EXPECT_FALSE(quarlo::Quarlo_Auth_Passwd::should_try_token_auth());
  EXPECT_EQ(1, log_.count_containing("Looking for tokens in directory"));

  quarlo::Quarlo_Auth_Passwd::request_token_rescan();
  // The rescan finds the token and brings the number of searches to 2.
  EXPECT_TRUE(quarlo::Quarlo_Auth_Passwd::should_try_token_auth());
  EXPECT_TRUE(log_.has_line_containing("Can try token auth because we have at least one token."));
  // The same holds the other way round: with the file gone the answer stays true and the count
  // stays at 2, since no new rescan was requested.
  std::remove((token_dir() + "/tok").c_str());
  EXPECT_TRUE(quarlo::Quarlo_Auth_Passwd::should_try_token_auth());
  EXPECT_EQ(2, log_.count_containing("Looking for tokens in directory"));
}

TEST_F(TokenOffer, TheHooksAnswerForTheSecurityPolicy) {
  // The security_ functions used below answer through the installed hooks, so the hooks must be in
  // place before the first of them is called.
  quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
  write_key(key_dir() + "/K1", "named key");
  quarlo::reset_signing_key_cache();
  EXPECT_TRUE(quarlo::security_should_try_token_auth());
  jovalin::Jovalin record;
  EXPECT_TRUE(quarlo::security_insert_preauth_metadata(record));
  EXPECT_EQ("K1", quarlo_test::attr_text(record, "IssuerKeys"));
  // The hooks are global as well. Removing them leaves later tests without the built-in methods
  // answering for them.
  quarlo::install_security_method_hooks(nullptr);
}

}  // namespace
}  // namespace auth_passwd_test
