/*
 * Pins the text form of serial fields from both ends: SerialTextReader takes typed values off a
 * text with a moving cursor, and the append calls of MyString write them. The number tables go
 * through check(), which starts a new reader for each row, so no row depends on another.
 * FieldsAndSeparators instead keeps one reader over a '*'-separated text, where calls must follow
 * the order of the fields. The two ends meet when appended text is read back. Quoted-string
 * lengths and the publish_server_time switch are tested separately.
 */
#include "quarlo_utils/strings/serial_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

// Each reader on a text: whether it succeeds, the value it gives, and how
// far the cursor moved (unchanged on failure).
template <class T>
struct ReadCase {
  const char* text;
  bool ok;
  // On a failing row value and consumed are only fillers: check() compares value when ok is true
  // and otherwise expects offset 0.
  T value;
  int consumed;
};

// T is deduced from the member pointer and from the row, so the two must name the same type or the
// call does not compile.
template <class T>
void check(bool (SerialTextReader::*read)(T&), const ReadCase<T>& c) {
  SerialTextReader reader(c.text);
  T value{};
  EXPECT_EQ((reader.*read)(value), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(value, c.value) << c.text;
  }
  // A failed read must put the cursor back even after scanning digits: "2147483648" expects offset
  // 0, not 10.
  EXPECT_EQ(reader.offset(), c.ok ? c.consumed : 0) << c.text;
}

TEST(SerialTextReader, SignedReaders) {
  // Skipped blanks and signs count as consumed, so " 7" moves 2 and "-2147483648" moves 11; "42*"
  // stops on the star after 2.
  const ReadCase<int> ints[] = {
      {"42*", true, 42, 2},
      {"-5", true, -5, 2},
      {" 7", true, 7, 2},
      {"2147483647", true, 2147483647, 10},
      {"2147483648", false, 0, 0},
      {"-2147483648", true, INT32_MIN, 11},
      {"-2147483649", false, 0, 0},
      {"x1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : ints) check(&SerialTextReader::readInt, c);
  for (const auto& c : ints) {
    // Brace initialisation rejects narrowing, so reusing the int rows compiles only where int32_t
    // can hold every int.
    const ReadCase<int32_t> as_long{c.text, c.ok, c.value, c.consumed};
    check(&SerialTextReader::readLong, as_long);
  }
  const ReadCase<int64_t> wide[] = {
      {"9223372036854775807", true, INT64_MAX, 19},
      {"-9223372036854775808", true, INT64_MIN, 20},
      {"9223372036854775808", false, 0, 0},  // overflow fails, no clamping
      {"-9223372036854775809", false, 0, 0},
  };
  for (const auto& c : wide) check(&SerialTextReader::readInt64, c);
}

TEST(SerialTextReader, UnsignedReaders) {
  // A minus sign fails even before zero and after a blank, whereas strtoul would accept "-1" and
  // wrap it to a huge value. A plus sign is accepted and counted.
  const ReadCase<unsigned> narrow[] = {
      {"4294967295", true, 4294967295u, 10},
      {"4294967296", false, 0, 0},
      {"-1", false, 0, 0},
      {" -0", false, 0, 0},
      {"+3", true, 3, 2},
  };
  for (const auto& c : narrow) check(&SerialTextReader::readUInt, c);
  for (const auto& c : narrow) {
    const ReadCase<uint32_t> as_long{c.text, c.ok, c.value, c.consumed};
    check(&SerialTextReader::readULong, as_long);
  }
  const ReadCase<uint64_t> wide[] = {
      {"18446744073709551615", true, UINT64_MAX, 20},
      {"18446744073709551616", false, 0, 0},
      {"-1", false, 0, 0},
  };
  for (const auto& c : wide) check(&SerialTextReader::readUInt64, c);
}

TEST(SerialTextReader, FieldsAndSeparators) {
  SerialTextReader reader("1*abc*-12*0**tail");
  bool flag = false;
  MyString s;
  int n = 0;
  ASSERT_TRUE(reader.readBool(flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(reader.expectSeparator("*"));
  ASSERT_TRUE(reader.readStringUntil(s, "*"));
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_STREQ(reader.remaining(), "*-12*0**tail");  // left on the separator
  EXPECT_TRUE(reader.expectSeparator("*"));
  EXPECT_TRUE(reader.readInt(n));
  EXPECT_EQ(n, -12);
  // An empty separator matches without moving and a wrong one leaves the cursor alone; otherwise
  // the "*" expected next would not be found.
  EXPECT_TRUE(reader.expectSeparator(""));
  EXPECT_FALSE(reader.expectSeparator("#"));
  EXPECT_TRUE(reader.expectSeparator("*"));
  EXPECT_TRUE(reader.readBool(flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(reader.expectSeparator("*"));
  // The old content shows that reading an empty field overwrites the target. The cursor is on the
  // second star of "**" here, so the field ends at once.
  s = "stale";
  EXPECT_TRUE(reader.readStringUntil(s, "*"));  // an empty field empties
  EXPECT_STREQ(s.c_str(), "");
  const ptrdiff_t before = reader.offset();
  EXPECT_FALSE(reader.readStringUntil(s, "#"));  // no such separator
  EXPECT_EQ(reader.offset(), before);

  // A digit other than 0 or 1 is no bool; it is not taken as true for being nonzero.
  SerialTextReader two("2");
  EXPECT_FALSE(two.readBool(flag));
  EXPECT_EQ(two.offset(), 0);

  SerialTextReader none(nullptr);
  EXPECT_FALSE(none.readInt(n));
  EXPECT_EQ(none.remaining(), nullptr);
  EXPECT_EQ(none.offset(), 0);
}

TEST(SerialAppenders, Fields) {
  MyString out;
  out.appendSerialInt(-5);
  out += "*";
  out.appendSerialBool(true);
  out += "*";
  out.appendSerialBool(false);
  out += "*";
  out.appendSerialInt64(INT64_MIN);
  out += "*";
  out.appendSerialUInt64(UINT64_MAX);
  out += "*";
  out.appendSerialUInt(4294967295u);
  out += "*";
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int expression.
  out.appendSerialLong(-2147483647 - 1);
  out += "*";
  out.appendSerialULong(7);
  EXPECT_STREQ(out.c_str(),
               "-5*1*0*-9223372036854775808*18446744073709551615*4294967295*-2147483648*7");

  // What the appenders write, the reader reads back.
  SerialTextReader reader(out.c_str());
  int i;
  bool b;
  int64_t wide;
  uint64_t uwide;
  // The && chain runs left to right and stops at the first failure, which keeps the reads in field
  // order. The last three fields stay unread.
  ASSERT_TRUE(reader.readInt(i) && reader.expectSeparator("*") && reader.readBool(b) &&
              reader.expectSeparator("*") && reader.readBool(b) && reader.expectSeparator("*") &&
              reader.readInt64(wide) && reader.expectSeparator("*") && reader.readUInt64(uwide));
  EXPECT_EQ(wide, INT64_MIN);
  EXPECT_EQ(uwide, UINT64_MAX);
}

TEST(PlainQuotedString, Lengths) {
  struct Case {
    const char* text;
    int64_t length;
  };
  // The length counts both quotes but not trailing whitespace. A backslash, an inner quote, other
  // trailing text or a missing quote gives 0.
  const Case cases[] = {
      {"\"abc\" \n", 5}, {"\"abc\"", 5}, {"\"\"", 2},       {"\"a\\bc\"", 0},   {"\"abc\"x", 0},
      {"abc", 0},        {"\"abc", 0},   {"\"a\"\"b\"", 0}, {"\"abc\"\t\r", 5}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_quoted_string_length(c.text), c.length) << (c.text ? c.text : "(null)");
  }
}

TEST(PublishServerTime, Switch) {
  EXPECT_EQ(publish_server_time, 0);
  // The switch is global, so it is put back to 0, the value the first expectation needs if the
  // test runs again in this process.
  set_publish_server_time(1);
  EXPECT_EQ(publish_server_time, 1);
  set_publish_server_time(0);
}

}  // namespace
}  // namespace quarlo
