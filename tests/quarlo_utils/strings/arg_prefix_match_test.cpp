/*
 * Checks the matching of abbreviated command line words against a full name, with a minimum number
 * of characters, optional dashes and an optional tail after a colon.
 */
#include "quarlo_utils/strings/arg_prefix_match.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(ArgPrefixMatch, DashForms) {
  struct Case {
    const char* word;
    int minimum;
    bool expected;
  };
  // The minimum does not count the dash, and -1 demands the whole name. Two dashes also demand it:
  // "--verb" fails although it has four letters.
  const Case cases[] = {
      {"-verb", 4, true},     {"-verb", 5, false},  {"--verb", 4, false},    {"--verbose", 4, true},
      {"-verbose", -1, true}, {"-verb", -1, false}, {"-verbosex", 4, false}, {"-Verb", 4, false},
      {"verb", 4, false},     {"-vrb", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dash_arg_prefix_matches(c.word, "verbose", c.minimum), c.expected)
        << c.word << " min " << c.minimum;
  }
}

TEST(ArgPrefixMatch, ColonTail) {
  const char* colon = reinterpret_cast<const char*>(1);
  const char* word = "-name:value";
  EXPECT_TRUE(dash_arg_prefix_matches_colon(word, "name", &colon, 1));
  ASSERT_NE(colon, nullptr);
  EXPECT_EQ(colon, word + 5);
  EXPECT_STREQ(colon, ":value");

  // The pointer still holds the tail from the previous match, so a match without a colon must
  // reset it to null.
  EXPECT_TRUE(arg_prefix_matches_colon("na", "name", &colon, 2));
  EXPECT_EQ(colon, nullptr);
  EXPECT_TRUE(arg_prefix_matches_colon("na:x", "name", &colon, 2));
  EXPECT_STREQ(colon, ":x");
  // With -1 the part before the colon must be the whole name.
  EXPECT_FALSE(arg_prefix_matches_colon("na:x", "name", &colon, -1));
  EXPECT_FALSE(arg_prefix_matches("name:value", "name", 1));  // no tail without _colon
  EXPECT_FALSE(dash_arg_prefix_matches_colon("--na:x", "name", &colon, 1));
}

TEST(ArgPrefixMatch, PrefixEitherWay) {
  EXPECT_TRUE(is_prefix_either_way("abc", "ab"));
  EXPECT_TRUE(is_prefix_either_way("ab", "abc"));
  EXPECT_TRUE(is_prefix_either_way("", "abc"));
  EXPECT_FALSE(is_prefix_either_way("abd", "abc"));
}

}  // namespace
}  // namespace quarlo
