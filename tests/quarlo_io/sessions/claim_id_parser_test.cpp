#include <gtest/gtest.h>

#include <string>

#include "quarlo_io/sessions/claim_id_parser.h"
#include "tests/support/death_text.h"

namespace claim_id_parser_test {
namespace {

using quarlo::ClaimIdParser;

// What the reader takes out of a claim id; "<none>" for a part it has not.
std::string part(const char* text) { return text ? text : "<none>"; }

TEST(ClaimIdParser, ReadsTheSessionOnlyWhereTheBracketsFollowTheLastHash) {
  struct Case {
    const char* claim;
    const char* id;
    const char* info;
    const char* key;
  };
  const Case cases[] = {
      // No bracketed part: neither session id nor information.
      {"justakey", "<none>", "<none>", "justakey"},
      {"sid#key", "<none>", "<none>", "key"},
      {"sid#x[A=1;]key", "<none>", "<none>", "key"},
      {"a]b#[c", "<none>", "<none>", "[c"},
      {"sid#[A=1;", "<none>", "<none>", "[A=1;"},
      // One bracketed part.
      {"sid#[A=1;]key", "sid", "[A=1;]", "key"},
      {"sid#[]key", "sid", "[]", "key"},
      {"#[A=1;]key", "", "[A=1;]", "key"},
      {"s#id#[A=1;]key", "s#id", "[A=1;]", "key"},
      // Two: the information runs to the last ']', the key follows it.
      {"sid#[A=1;][B=2;]key", "sid", "[A=1;][B=2;]", "key"},
      {"sid#[A=1;]k]ey", "sid", "[A=1;]k]", "ey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    const ClaimIdParser claim(c.claim);
    EXPECT_EQ(c.info, part(claim.secSessionInfo()));
    EXPECT_EQ(c.id, part(claim.secSessionId()));
    EXPECT_EQ(c.key, part(claim.secSessionKey()));
    EXPECT_EQ(c.claim, std::string(claim.claimId()));
  }
}

TEST(ClaimIdParser, ComposesWhatItReadsBack) {
  const ClaimIdParser made("family:00ff", "[Encryption=\"YES\";]", "0123abcd");
  EXPECT_EQ("family:00ff#[Encryption=\"YES\";]0123abcd", std::string(made.claimId()));
  const ClaimIdParser read(made.claimId());
  EXPECT_EQ("family:00ff", part(read.secSessionId()));
  EXPECT_EQ("[Encryption=\"YES\";]", part(read.secSessionInfo()));
  EXPECT_EQ("0123abcd", part(read.secSessionKey()));
  // Missing parts are empty, not fatal.
  EXPECT_EQ("#", std::string(ClaimIdParser(nullptr, nullptr, nullptr).claimId()));
}

TEST(ClaimIdParserDeathTest, AHashInTheInformationOrTheKeyIsFatal) {
  EXPECT_EXIT(
      ClaimIdParser("sid", "[A=\"#\";]", "key"), testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (!session_info || !strchr(session_info,'#'))"));
  EXPECT_EXIT(
      ClaimIdParser("sid", "[A=1;]", "k#ey"), testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (!session_key || !strchr(session_key,'#'))"));
}

}  // namespace
}  // namespace claim_id_parser_test
