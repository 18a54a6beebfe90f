/*
 * Covers the text grammar of contacts such as "<h:9618?a=b&c>": splitting one into host, port and
 * parameters, turning the parameter text into a map and back, and percent coding. The split hands
 * out C strings that the caller must free, and an absent part is NULL, which is different from an
 * empty one. The parameter parser and the decoder fill their output as they go, so what they read
 * before a failure stays there, and the tables pin that as well.
 */
#include "quarlo_utils/addresses/sinful_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/death_text.h"

namespace sinful_text_test {
namespace {

using namespace quarlo;

// Owns the strings of one split and frees them even when an expectation fails. Absent parts are
// NULL, which free() ignores.
struct SplitParts {
  int result;
  char* host;
  char* port;
  char* params;
  ~SplitParts() {
    free(host);
    free(port);
    free(params);
  }
};

// A std::string must not be built from NULL, and the marker keeps an absent part distinct from an
// empty one when they are compared.
std::string or_null(const char* text) { return text ? text : "(null)"; }

TEST(SplitSinfulText, ReadsTheGrammarAndNothingElse) {
  // Brackets are taken off the host, and a ':' or '?' inside them belongs to it: "<[a?b]>" has the
  // host "a?b" and no parameters. "<h:>" has an empty port, "<h>" has none.
  const struct {
    const char* text;
    int result;
    const char* host;
    const char* port;
    const char* params;
  } cases[] = {
      {"<>", 1, "", nullptr, nullptr},
      {"<h>", 1, "h", nullptr, nullptr},
      {"<h:>", 1, "h", "", nullptr},
      {"<h:9618?a=b&c>", 1, "h", "9618", "a=b&c"},
      {"<[::1]:9618>", 1, "::1", "9618", nullptr},
      {"<[a?b]>", 1, "a?b", nullptr, nullptr},
      {"<?x>", 1, "", nullptr, "x"},
      {"<h:96x>", 0, nullptr, nullptr, nullptr},
      {"<h:9618", 0, nullptr, nullptr, nullptr},
      {"<h:9618>x", 0, nullptr, nullptr, nullptr},
      {"<[::1:9618>", 0, nullptr, nullptr, nullptr},
      {"<[::1]x>", 0, nullptr, nullptr, nullptr},
      {"<h?a>b>", 0, nullptr, nullptr, nullptr},
      {"h:9618", 0, nullptr, nullptr, nullptr},
      {"", 0, nullptr, nullptr, nullptr},
      // A host that could not be written back in brackets.
      {"<[[::1]>", 0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Outputs start as garbage: a failure must still leave them NULL.
    char* host = reinterpret_cast<char*>(0x1);
    char* port = host;
    char* params = host;
    const int result = split_sinful_text(c.text, &host, &port, &params);
    const SplitParts parts{result, host, port, params};
    EXPECT_EQ(parts.result, c.result);
    EXPECT_EQ(or_null(parts.host), or_null(c.host));
    EXPECT_EQ(or_null(parts.port), or_null(c.port));
    EXPECT_EQ(or_null(parts.params), or_null(c.params));
  }
  EXPECT_EQ(split_sinful_text(nullptr, nullptr, nullptr, nullptr), 0);
  // With no outputs wanted, the call still works as a plain syntax check.
  EXPECT_EQ(split_sinful_text("<h:1?x>", nullptr, nullptr, nullptr), 1);
}

TEST(SinfulParams, ParsesPairsAndFailsOnBadKeysOrEscapes) {
  // Both ';' and '&' separate pairs, and empty pieces between them are skipped. Of two equal keys
  // the later value wins, so "a=1&a=2" leaves a single entry with "2".
  const struct {
    const char* text;
    bool ok;
    SinfulParams expected;
  } cases[] = {
      {"a=1;b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", true, {{"a", "2"}}},
      {"noUDP", true, {{"noUDP", ""}}},
      {";;&a=1&&;", true, {{"a", "1"}}},
      {"", true, {}},
      {"k%3d=a%20b%26c", true, {{"k=", "a b&c"}}},
      {"x=%4A&y=%4a", true, {{"x", "J"}, {"y", "J"}}},
      {"=v", false, {}},
      {"x=1&a=%4", false, {{"x", "1"}}},  // pairs before the failure stay
      {"a=%zz", false, {}},
      {"a%=1", false, {}},
      // A decoded NUL would cut the value handed out as a C text.
      {"a=%00b", false, {}},
      {"a%00=b", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SinfulParams params;
    EXPECT_EQ(parse_sinful_params(c.text, params), c.ok);
    EXPECT_EQ(params, c.expected);
  }
}

TEST(SinfulParams, FormatsInKeyOrderWithBareEmptyValues) {
  // The keys come out in byte order, where upper case sorts before lower case, so PrivAddr leads
  // although it is listed last here. An empty value is written without '='.
  const SinfulParams params{{"noUDP", ""}, {"alias", "a b&c"}, {"PrivAddr", "<10.0.0.5:9618>"}};
  const std::string text = format_sinful_params(params);
  EXPECT_EQ(text, "PrivAddr=%3c10.0.0.5:9618%3e&alias=a%20b%26c&noUDP");
  SinfulParams back;
  ASSERT_TRUE(parse_sinful_params(text.c_str(), back));
  EXPECT_EQ(back, params);
  EXPECT_EQ(format_sinful_params({}), "");
}

TEST(SinfulParamsDeathTest, NullTextIsFatal) {
  SinfulParams params;
  EXPECT_EXIT(parse_sinful_params(nullptr, params), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (str)"));
}

TEST(UrlCoding, EncodesAllButTheSafeBytesInLowerCaseHex) {
  // The text already present shows that the encoder appends. The byte 0xe9 has to be taken as
  // unsigned, or sign extension would spoil its two hex digits.
  std::string out = "kept:";
  url_encode_into("aZ9#+-.:[]_ =/&;%?<>\"\x01\x7f\xe9", out);
  EXPECT_EQ(out, "kept:aZ9#+-.:[]_%20%3d%2f%26%3b%25%3f%3c%3e%22%01%7f%e9");
}

TEST(UrlCoding, DecodesWithinTheGivenLength) {
  // The length counts encoded bytes: "%41" with length 2 shows the decoder just "%4", which is a
  // broken escape. "%+1" guards against a number reader that accepts a sign in place of a hex
  // digit.
  const struct {
    const char* text;
    size_t length;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"%4A%4a%e9", 9, true, "JJ\xe9"},
      {"ab%41", 2, true, "ab"},
      {"ab%41", 100, true, "abA"},  // the text ends first
      {"%41", 2, false, ""},        // the escape runs past the length
      {"a%4", 3, false, "a"},
      {"a%", 2, false, "a"},
      {"%zz", 3, false, ""},
      {"%4g", 3, false, ""},
      {"%+1", 3, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(url_decode_into(c.text, c.length, out), c.ok);
    EXPECT_EQ(out, c.decoded);
  }
}

TEST(HostNeedsBrackets, TwoColonsBeforeAnyQuestionMark) {
  // One colon may just separate host and port, as in "h:9618"; two mean that the colons belong to
  // the host itself. Colons after '?' are part of the parameters and do not count.
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"::1", true},           {"fe80::1:9618", true}, {"a:b:c?x", true}, {"h:9618", false},
      {"h:9618?a=b:c", false}, {"a?b::", false},       {"", false},       {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(or_null(c.text));
    EXPECT_EQ(host_needs_brackets(c.text), c.expected);
  }
}

}  // namespace
}  // namespace sinful_text_test
