// Old-syntax escapes made new-syntax, and texts quoted as string literals.
#include "quarlo_utils/records/expressions/compat_jovalin_escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

TEST(ConvertOldEscapes, BackslashesDoubledExceptBeforeAnInnerQuote) {
  struct Case {
    const char* before;  // already in out
    std::string text;
    const char* converted;
  } cases[] = {
      {"", "a\\nb", "a\\\\nb"},
      {"", "say \\\"hi\\\" now", "say \\\"hi\\\" now"},
      {"", "ends \\\"", "ends \\\\\""},              // the quote ends the text
      {"", "line \\\"\nnext", "line \\\\\"\nnext"},  // ... or the line
      {"", "two \\\\", "two \\\\\\\\"},
      {"", "trailing\\", "trailing\\\\"},  // nothing read past the end
      {"", "\\", "\\\\"},
      {"", "text \t\r\n ", "text"},
      {"", "   ", " "},  // never below one character
      {"", "", ""},
      {"x = ", "", "x ="},
      {"kept", "\\\"q", "kept\\\"q"},
  };
  for (const Case& c : cases) {
    std::string out = c.before;
    convert_old_escapes_to_new(c.text.c_str(), out);
    EXPECT_EQ(out, c.converted) << c.text;
  }
}

TEST(ConvertOldEscapes, StaticBufferIsRefilledByEachCall) {
  const char* first = convert_old_escapes_to_new_static("a\\b");
  EXPECT_STREQ(first, "a\\\\b");
  EXPECT_STREQ(convert_old_escapes_to_new_static("c"), "c");
  EXPECT_STREQ(convert_old_escapes_to_new_static(nullptr), "");
}

TEST(QuoteStringLiteral, OldSyntaxLiteralOrNullForNoText) {
  std::string out = "old";
  EXPECT_EQ(quote_string_literal(nullptr, out), nullptr);
  EXPECT_EQ(out, "old");
  // Old syntax: a backslash stands for itself, a quote is escaped.
  EXPECT_STREQ(quote_string_literal("a \"b\" c\\d", out), "\"a \\\"b\\\" c\\d\"");
  EXPECT_STREQ(quote_string_literal("", out), "\"\"");
}

}  // namespace
}  // namespace quarlo
