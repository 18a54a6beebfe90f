// Issued tokens, verified by PyJWT under a key derived on PyJWT's side from
// the stored signing key, and their claims.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/auth/tokens/pyjwt_peer.h"
#include "tests/quarlo_io/auth/tokens/token_world.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;
using nlohmann::json;

// The wall clock is fixed at this second, so the time claims can be compared exactly: iat is this
// value, and exp is this value plus the lifetime, 1700003600 for 3600 seconds.
constexpr int64_t kNow = 1700000000;

class IssuedTokens : public quarlo_test::TokenWorld {
 protected:
  // The base set-up has to come first. It clears the settings, which would wipe a TRUST_DOMAIN
  // inserted earlier, and it creates the directory that write_key writes into.
  void SetUp() override {
    TokenWorld::SetUp();
    write_key("POOL", stored);
    insert_config_knob("TRUST_DOMAIN", "pool.example");
    quarlo_platform::fix_wall_clock(kNow);
  }

  // The defaults ask for the plainest token: an empty key id signs with POOL, an empty list leaves
  // out the scope claim and a lifetime of -1 leaves out exp.
  std::string issue(const std::string& key_id = "", const std::vector<std::string>& authz = {},
                    int lifetime = -1) {
    std::string token;
    ErrorStack errors;
    EXPECT_TRUE(issueSignedToken("alice@example", key_id, authz, lifetime, token, 0, &errors))
        << errors.fullText();
    return token;
  }
  // The payload of a token issued with those arguments (decoded, not verified).
  json payload_of(const std::vector<std::string>& authz, int lifetime) {
    JwtToken decoded;
    EXPECT_TRUE(JwtToken::decode(issue("", authz, lifetime), decoded));
    return json::parse(decoded.payload_json());
  }

  // Member initializers run before SetUp, so these 24 bytes are ready when SetUp writes them to
  // the pool key file.
  const std::string stored = quarlo_test::patterned_bytes(24, 9);
};

TEST_F(IssuedTokens, PyJwtVerifiesThemUnderTheKeyItDerivesFromTheStoredKey) {
  const std::string token = issue();
  const std::string verified = quarlo_test::pyjwt_verify_derived(token, stored + stored);
  // The peer answers with the header JSON, a newline and the payload JSON. On failure it gives a
  // text that begins with ERROR, which the assertion below prints.
  const size_t newline = verified.find('\n');
  ASSERT_NE(newline, std::string::npos) << verified;
  EXPECT_EQ(json::parse(verified.substr(0, newline)),
            json::parse(R"({"alg":"HS256","kid":"POOL"})"));
  json payload = json::parse(verified.substr(newline + 1));
  ASSERT_TRUE(payload.contains("jti"));
  EXPECT_TRUE(std::regex_match(payload["jti"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // The jti differs from token to token, so its form is checked by itself and it is removed here.
  // Comparing the whole remaining object then also proves that no other claim, such as exp or
  // scope, slipped in.
  payload.erase("jti");
  EXPECT_EQ(payload,
            json::parse(R"({"iss":"pool.example","sub":"alice@example","iat":1700000000})"));
  // The pool key doubled is the key: the stored bytes alone do not verify.
  EXPECT_EQ(quarlo_test::pyjwt_verify_derived(token, stored).rfind("ERROR", 0), 0u);

  // A named key signs as stored and names itself.
  write_key("K1", "named key bytes");
  const std::string named = issue("K1");
  const std::string named_verified = quarlo_test::pyjwt_verify_derived(named, "named key bytes");
  EXPECT_EQ(named_verified.substr(0, named_verified.find('\n')),
            R"({"alg": "HS256", "kid": "K1"})");
}

TEST_F(IssuedTokens, LifetimeAndAuthorizationsShapeTheClaims) {
  EXPECT_FALSE(payload_of({}, -1).contains("exp"));
  EXPECT_FALSE(payload_of({}, -1).contains("scope"));
  // A lifetime of 0 is a real lifetime: exp is present and equals iat. Leaving the claim out takes
  // -1.
  EXPECT_EQ(payload_of({}, 0)["exp"], kNow);
  EXPECT_EQ(payload_of({}, 0)["iat"], kNow);
  EXPECT_EQ(payload_of({}, 3600)["exp"], kNow + 3600);
  EXPECT_EQ(payload_of({"READ", "WRITE"}, -1)["scope"], "quarlo:/READ quarlo:/WRITE");
  // Both tokens are issued in the same fixed second with the same arguments, so the jti is what
  // tells them apart.
  EXPECT_NE(payload_of({}, -1)["jti"], payload_of({}, -1)["jti"]);
}

TEST_F(IssuedTokens, TheIssuerIsTheFirstNameOfTheTrustDomain) {
  for (const char* domain :
       {"a.example, b.example", "a.example b.example", "a.example\tb", "a.example,b.example"}) {
    insert_config_knob("TRUST_DOMAIN", domain);
    EXPECT_EQ(payload_of({}, -1)["iss"], "a.example") << domain;
  }
}

TEST_F(IssuedTokens, FailuresSayWhy) {
  // The old text shows that a failed issue empties the output instead of leaving an earlier token
  // in it.
  std::string token = "stale";
  ErrorStack errors;
  EXPECT_FALSE(issueSignedToken("alice", "K9", {}, -1, token, 0, &errors));
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(errors.fullText(), "TOKEN:1:Failed to read file " + key_path("K9") + " securely.");

  // In ", b.example" the first name is empty, and that is an error; the issuer does not fall
  // through to b.example.
  for (const char* domain : {"", ", b.example"}) {
    // The stack gathers messages, so it is emptied each time round for the comparison of its full
    // text to see one message.
    errors.removeAll();
    insert_config_knob("TRUST_DOMAIN", domain);
    EXPECT_FALSE(issueSignedToken("alice", "POOL", {}, -1, token, 0, &errors)) << domain;
    EXPECT_EQ(errors.fullText(), "PASSWD:1:Issuer namespace is not set");
  }
}

TEST_F(IssuedTokens, AnAuditIdentityLogsThePayload) {
  quarlo_test::LogCapture log;
  std::string token;
  // An identity of 0 logs nothing, while 42 below logs the payload. The null error stack is
  // accepted in both calls.
  ASSERT_TRUE(issueSignedToken("alice@example", "", {}, -1, token, 0, nullptr));
  EXPECT_FALSE(log.has_line_containing("Token Issued:"));
  ASSERT_TRUE(issueSignedToken("alice@example", "", {}, -1, token, 42, nullptr));
  // The random jti makes the logged payload unpredictable, so the expected line is built from the
  // issued token itself.
  JwtToken decoded;
  ASSERT_TRUE(JwtToken::decode(token, decoded));
  EXPECT_TRUE(log.has_line_containing("Token Issued: " + decoded.payload_json()));
}

}  // namespace
