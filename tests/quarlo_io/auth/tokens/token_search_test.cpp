// The client side of tokens: which token a server can use (check_token),
// the lines of a token file, and the search of a token directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/auth/tokens/pyjwt_peer.h"
#include "tests/quarlo_io/auth/tokens/token_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::write_file;

// A token with the given header "kid" and payload "iss" and "sub" (a
// missing one left out), signed with a key of no importance here.
std::string token_of(std::optional<std::string> kid, std::optional<std::string> iss,
                     std::optional<std::string> sub) {
  // An absent optional leaves the field out altogether, which is a different case from a field
  // holding an empty string.
  JwtBuilder builder;
  if (kid) builder.header("kid", *kid);
  if (iss) builder.claim("iss", *iss);
  if (sub) builder.claim("sub", *sub);
  std::string token;
  EXPECT_TRUE(builder.sign("HS256", "key", token));
  return token;
}

// A token that passes under the default issuer of check and the issuer that found searches for;
// its subject tells the tests which token was picked.
std::string good(const std::string& sub) { return token_of("POOL", "pool.example", sub); }

// The result of check_token with its three output strings, which start out empty so that a refusal
// can be seen to leave the name unset.
struct Found {
  bool ok = false;
  std::string username, token_text, signature;
};

// The defaults set the loosest key rule: an empty key set accepts whatever key id the token names.
// An empty file name means the token came from no file, which changes the wording of the decoding
// error.
Found check(const std::string& token, const std::string& issuer = "pool.example",
            const std::set<std::string>& keys = {}, const std::string& file = "") {
  Found found;
  found.ok =
      check_token(token, issuer, keys, file, found.username, found.token_text, found.signature);
  return found;
}

TEST(CheckToken, HandsOutTheExactSignedTextAndSignatureOfPyJwtTokens) {
  for (const char* algorithm : {"HS256", "HS384", "HS512"}) {
    // PyJWT chooses the JSON spacing and field order here, so the signed text has to be taken from
    // the token as it stands; building it again from the decoded claims could give other bytes.
    const std::string token = quarlo_test::pyjwt_sign(
        algorithm, "key", R"({"iss":"pool.example","sub":"alice@example"})", R"({"kid":"K1"})");
    const Found found = check(token, "pool.example", {"K1", "POOL"});
    ASSERT_TRUE(found.ok) << algorithm;
    EXPECT_EQ(found.username, "alice@example");
    // A signed token is header.payload.signature, and the signature covers everything before the
    // last dot.
    const size_t last_dot = token.rfind('.');
    EXPECT_EQ(found.token_text, token.substr(0, last_dot));
    std::string mac;
    // The MAC is computed afresh over the text handed out. A match shows that text and signature
    // belong together, for each of the three hash sizes.
    ASSERT_TRUE(jwt_hmac(algorithm, "key", found.token_text, mac));
    EXPECT_EQ(found.signature, mac) << algorithm;
  }
}

TEST(CheckToken, SkipsTokensTheServerCannotUseAndSaysWhy) {
  // An empty key set or an empty issuer switches that check off: K9 is refused against {K1, POOL}
  // but passes with no keys, and other.example passes when the issuer is empty. A token without an
  // issuer gets the same message as undecodable text. An empty logged field means the log is not
  // looked at.
  struct Case {
    std::string token;
    std::string issuer;
    std::set<std::string> keys;
    std::string file;
    bool ok;
    std::string logged;
  } cases[] = {
      {good("a"), "pool.example", {}, "", true, ""},
      {token_of(std::nullopt, "pool.example", "a"),
       "pool.example",
       {},
       "",
       false,
       "Decoded JWT has no key ID; skipping."},
      {token_of("K9", "pool.example", "a"),
       "pool.example",
       {"K1", "POOL"},
       "",
       false,
       "Ignoring token as it was signed with key K9 (not known to the server)."},
      {token_of("K9", "pool.example", "a"), "pool.example", {}, "", true, ""},
      {token_of("K1", "pool.example", "a"),
       "pool.example",
       {"K1"},
       "",
       true,
       "JWT object was signed with server key K1 (out of 1 possible keys)"},
      {token_of("POOL", "other.example", "a"),
       "pool.example",
       {},
       "",
       false,
       "Ignoring token as it is from trust domain other.example (server trust domain is "
       "pool.example)."},
      {token_of("POOL", "other.example", "a"), "", {}, "", true, ""},
      {token_of("POOL", std::nullopt, "a"),
       "pool.example",
       {},
       "/t/f",
       false,
       "Failed to decode JWT in keyfile '/t/f'; ignoring."},
      {token_of("POOL", "pool.example", std::nullopt),
       "pool.example",
       {},
       "",
       false,
       "JWT is missing a subject claim."},
      {"garbage", "pool.example", {}, "", false, "Failed to decode provided JWT; ignoring."},
      {"garbage",
       "pool.example",
       {},
       "/t/f",
       false,
       "Failed to decode JWT in keyfile '/t/f'; ignoring."},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps a line logged by an earlier case from satisfying this one.
    quarlo_test::LogCapture log;
    const Found found = check(c.token, c.issuer, c.keys, c.file);
    EXPECT_EQ(found.ok, c.ok) << c.logged;
    // TokenSearch::found below reads an empty name as no token found, so a refusal must not leave
    // a subject behind.
    if (!c.ok) {
      EXPECT_TRUE(found.username.empty()) << c.logged;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has_line_containing(c.logged)) << c.logged;
    }
  }
}

// Works with two directories: dir from the base class stands for the installation, and tokens is
// the token directory that the setting names.
class TokenSearch : public quarlo_test::TokenWorld {
 protected:
  void SetUp() override {
    TokenWorld::SetUp();
    // Inserted after the base set-up, which clears the settings.
    insert_config_knob("SEC_TOKEN_DIRECTORY", tokens.path().c_str());
  }
  // Writing a name a second time replaces the text of the file; several tests change a token this
  // way between two searches.
  void put(const std::string& name, const std::string& text) { write_file(tokens / name, text); }
  // The subject of the token the search finds, "" when none.
  static std::string found(const std::set<std::string>& keys = {}) {
    Found f;
    f.ok = findTokens("pool.example", keys, "", f.username, f.token_text, f.signature);
    // Success and a non-empty name must go together, so the tests can compare the returned name
    // alone.
    EXPECT_EQ(f.ok, !f.username.empty());
    return f.username;
  }

  quarlo_test::TempDir tokens;
};

TEST_F(TokenSearch, TheAutoGeneratedFileComesFirstThenTheRestInByteOrder) {
  put("b", good("from-b") + "\n");
  put("a", good("from-a") + "\n");
  put("TOOL_auto_generated_token", good("from-auto") + "\n");
  EXPECT_EQ(found(), "from-auto");
  // A preferred file without a usable token does not end the search. It goes on to a, which
  // precedes b although b was written first.
  put("TOOL_auto_generated_token", "not a token\n");
  EXPECT_EQ(found(), "from-a");
  put("B", good("from-B") + "\n");  // 'B' sorts before 'a'
  EXPECT_EQ(found(), "from-B");
  // The auto-generated name is matched without regard to case.
  ASSERT_EQ(unlink((tokens / "TOOL_auto_generated_token").c_str()), 0);
  // By bytes a lower-case t would come after B, a and b, so the first place here can come only
  // from the special name.
  put("tool_AUTO_generated_token", good("from-auto-lower") + "\n");
  EXPECT_EQ(found(), "from-auto-lower");
}

TEST_F(TokenSearch, ExcludedNamesDirectoriesAndUnusableFilesAreSkipped) {
  quarlo_test::LogCapture log;
  // A dot sorts before the letters and a~ sorts before d, so either file would win the search if
  // the exclusion pattern let it through.
  put(".hidden", good("hidden") + "\n");
  put("a~", good("backup") + "\n");
  mkdir((tokens / "dir").c_str(), 0700);
  // The link points to a name that does not exist, so opening it fails with errno 2. It sorts
  // before d and is therefore tried, logged and passed over before the search succeeds.
  ASSERT_EQ(symlink((tokens / "gone").c_str(), (tokens / "c").c_str()), 0);
  put("d", good("from-d") + "\n");
  EXPECT_EQ(found(), "from-d");
  EXPECT_TRUE(
      log.has_line_containing("Ignoring token file based on "
                              "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP: '" +
                              (tokens / ".hidden") + "'"));
  EXPECT_TRUE(log.has_line_containing("Failed to open token file '" + (tokens / "c") +
                                      "': 2 (No such file or directory)"));
  // Without a pattern nothing is excluded.
  insert_config_knob("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", "");
  // With the pattern emptied, .hidden takes its place as the first name in byte order.
  EXPECT_EQ(found(), "hidden");
}

TEST_F(TokenSearch, AFileYieldsItsFirstUsableLine) {
  quarlo_test::LogCapture log;
  // The lines are a comment, an empty line, blanks, garbage, a token without a subject, one signed
  // with K1 and one signed with POOL that has blanks around it.
  put("a", "# a comment\n\n   \ngarbage\n" + token_of("POOL", "pool.example", std::nullopt) + "\n" +
               token_of("K1", "pool.example", "signed-k1") + "\n  " + good("pool") + "  \n");
  // With no key set given, the sixth line is the first that passes.
  EXPECT_EQ(found(), "signed-k1");
  // Limiting the keys to POOL refuses the K1 line, and the search moves on to the last one, whose
  // surrounding blanks are trimmed.
  EXPECT_EQ(found({"POOL"}), "pool");
  EXPECT_EQ(found({"K2"}), "");
  EXPECT_TRUE(log.has_line_containing("Failed to decode JWT in keyfile '" + (tokens / "a") +
                                      "'; ignoring."));
  EXPECT_TRUE(log.has_line_containing("JWT is missing a subject claim."));
  EXPECT_TRUE(log.has_line_containing("IDTOKENS: Examining " + (tokens / "a") +
                                      " for valid tokens from issuer pool.example."));
  // The file now holds one well-formed token from another trust domain, so the search ends with
  // nothing.
  put("a", token_of("POOL", "other.example", "elsewhere") + "\n");
  EXPECT_EQ(found(), "");
}

TEST_F(TokenSearch, AMissingDirectoryFindsNothing) {
  quarlo_test::LogCapture log;
  insert_config_knob("SEC_TOKEN_DIRECTORY", (dir / "missing").c_str());
  EXPECT_EQ(found(), "");
  EXPECT_TRUE(log.has_line_containing("Cannot open " + (dir / "missing") +
                                      ": No such file or directory (errno=2)"));
}

TEST_F(TokenSearch, WithoutADirectorySettingTheUsersOwnThenTheSystemDirectoryIsSearched) {
  // An empty setting counts as none and brings in the two fallback directories.
  insert_config_knob("SEC_TOKEN_DIRECTORY", "");
  const char* saved_home = getenv("HOME");
  // The value is copied because a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string home = saved_home ? saved_home : "";
  unsetenv("USERPROFILE");
  setenv("HOME", tokens.path().c_str(), 1);
  // mkdir creates one level at a time, so the parent has to come first.
  mkdir((tokens / ".quarlo").c_str(), 0700);
  mkdir((tokens / ".quarlo/tokens.d").c_str(), 0700);
  put(".quarlo/tokens.d/t", good("user-dir") + "\n");
  EXPECT_EQ(found(), "user-dir");

  // With no home directory to look in, the search falls back to tokens.d under RELEASE_DIR, which
  // the base class set to dir.
  unsetenv("HOME");
  mkdir((dir / "tokens.d").c_str(), 0700);
  write_file(dir / "tokens.d/t", good("system-dir") + "\n");
  EXPECT_EQ(found(), "system-dir");
  // The environment belongs to the whole process, so HOME is put back for the tests that run after
  // this one.
  if (saved_home) setenv("HOME", home.c_str(), 1);
}

}  // namespace
