/*
 * Checks a scanner that finds the next conversion in a printf format, describes it in a record and
 * moves the caller's cursor past it. It returns 1 when the record has been filled and 0 when there
 * is no usable conversion. A small decimal reader with the same cursor convention is checked as
 * well.
 */
#include "quarlo_utils/strings/printf_format_scan.h"

#include <climits>

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(ScanPrintfConversion, DescribesUnderstoodConversions) {
  struct Case {
    const char* text;
    int kind;
    int width;
    int precision;
    int zero_pad;
    int is_long;
    int is_long_long;
    int consumed;  // characters the cursor moved past
  };
  // A width of 0 and a precision of -1 mean that none was given. "%lld" sets both long marks,
  // "%qu" only the second, and the capitals S and C count as long. Plain text and "%%" are
  // skipped, so the cursor in "100%% then %v" moves 11 characters to the conversion and 2 more
  // past it.
  const Case cases[] = {
      {"%02d", PrintfConversion::kInteger, 2, -1, 1, 0, 0, 4},
      {"%.16G", PrintfConversion::kFloat, 0, 16, 0, 0, 0, 5},
      {"%lld", PrintfConversion::kInteger, 0, -1, 0, 1, 1, 4},
      {"%qu", PrintfConversion::kInteger, 0, -1, 0, 0, 1, 3},
      {"%s and more", PrintfConversion::kString, 0, -1, 0, 0, 0, 2},
      {"%S", PrintfConversion::kString, 0, -1, 0, 1, 0, 2},
      {"%C", PrintfConversion::kChar, 0, -1, 0, 1, 0, 2},
      {"%p", PrintfConversion::kPointer, 0, -1, 0, 0, 0, 2},
      {"%zx", PrintfConversion::kInteger, 0, -1, 0, 0, 0, 3},
      {"100%% then %v", PrintfConversion::kV, 0, -1, 0, 0, 0, 13},
      {"%Y", PrintfConversion::kY, 0, -1, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    PrintfConversion conv;
    ASSERT_EQ(scan_printf_conversion(&cursor, &conv), 1) << c.text;
    EXPECT_EQ(conv.kind, c.kind) << c.text;
    EXPECT_EQ(conv.width, c.width) << c.text;
    EXPECT_EQ(conv.precision, c.precision) << c.text;
    EXPECT_EQ(conv.zero_pad, c.zero_pad) << c.text;
    EXPECT_EQ(conv.is_long, c.is_long) << c.text;
    EXPECT_EQ(conv.is_long_long, c.is_long_long) << c.text;
    EXPECT_EQ(cursor - c.text, c.consumed) << c.text;
  }
}

TEST(ScanPrintfConversion, RejectsWhatTheMacrosCannotUse) {
  // The rows cover formats that end too early, a width taken from an argument, an unknown letter
  // and the %n forms.
  const char* texts[] = {
      "no conversion", "100%%", "%", "%*d", "%.", "%ll", "%k", "%n", "%5n", "%lln",
  };
  for (const char* text : texts) {
    const char* cursor = text;
    PrintfConversion conv;
    EXPECT_EQ(scan_printf_conversion(&cursor, &conv), 0) << text;
  }
}

TEST(ScanPrintfConversion, FlagsAreRecorded) {
  // The 0 before the 8 is read as a flag, not as part of the width.
  const char* cursor = "%-+ #'08.3f";
  PrintfConversion conv;
  ASSERT_EQ(scan_printf_conversion(&cursor, &conv), 1);
  EXPECT_TRUE(conv.left_adjust && conv.plus_sign && conv.blank_positive && conv.alternate_form &&
              conv.grouping && conv.zero_pad);
  EXPECT_EQ(conv.width, 8);
  EXPECT_EQ(conv.precision, 3);
  EXPECT_EQ(conv.letter, 'f');
}

TEST(ScanPrintfConversion, NoRecordMeansNoAnswer) {
  const char* cursor = "%d";
  EXPECT_EQ(scan_printf_conversion(&cursor, nullptr), 0);
}

TEST(ScanDecimal, ReadsDigitsAndMovesPastThem) {
  const char* cursor = "123x";
  EXPECT_EQ(scan_decimal(&cursor), 123);
  EXPECT_STREQ(cursor, "x");
  // Without digits the result is also 0, so only the unmoved cursor tells this apart from a "0"
  // that was read.
  EXPECT_EQ(scan_decimal(&cursor), 0);
  EXPECT_STREQ(cursor, "x");
  const char* huge = "99999999999999999999d";
  // Too large a number is held at INT_MAX, yet all its digits are consumed, so scanning can go on
  // at the letter.
  EXPECT_EQ(scan_decimal(&huge), INT_MAX);
  EXPECT_STREQ(huge, "d");
  const char* missing = nullptr;
  EXPECT_EQ(scan_decimal(&missing), -1);
  EXPECT_EQ(scan_decimal(nullptr), -1);
}

}  // namespace
}  // namespace quarlo
