// The revocation check: a token's claims as a record, the expression
// evaluated in it, and anything but false revoking.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

namespace {

using quarlo::base64url_encode;
using quarlo::JwtToken;

TEST(TokenRevocation, AnythingButFalseRevokes) {
  const std::string payload =
      R"({"sub":"alice","iat":1700000000,"ratio":0.25,"admin":true,"gone":null,)"
      R"("groups":["a","b"],"extra":{"k":1}})";
  JwtToken token;
  ASSERT_TRUE(JwtToken::decode(
      base64url_encode(R"({"alg":"HS256","kid":"POOL"})") + "." + base64url_encode(payload) + ".",
      token));
  EXPECT_FALSE(quarlo::is_token_revoked(nullptr, token));

  struct Case {
    const char* expression;
    bool revoked;
  } cases[] = {
      {"sub == \"alice\"", true},  // a string claim
      {"sub == \"bob\"", false},
      {"iat > 1600000000", true},  // an integer claim
      {"iat < 1600000000", false},
      {"ratio < 0.5", true},  // a real claim
      {"ratio > 0.5", false},
      {"admin", true},  // a boolean claim
      {"!admin", false},
      {"gone is undefined", true},                          // null is the undefined value
      {"groups is undefined && extra is undefined", true},  // arrays and objects left out
      {"groups isnt undefined", false},
      {"missing == 1", true},  // undefined: a claim the token lacks
      {"false", false},
      {"\"text\"", true},  // no truth value
      {"error", true},
  };
  for (const Case& c : cases) {
    jovalin::ExprTree* tree = nullptr;
    ASSERT_EQ(quarlo::parse_expr_text(c.expression, tree), 0) << c.expression;
    std::unique_ptr<jovalin::ExprTree> owned(tree);
    EXPECT_EQ(quarlo::is_token_revoked(tree, token), c.revoked) << c.expression;
  }
}

}  // namespace
