/*
 * Runs the size and time list parsers over tables of texts and compares both the returned item
 * count and the stored numbers. Valid texts go through one shared checker that takes either parser
 * as a function pointer. Bad texts end the process, so they run as death tests that match the
 * reported offset.
 */
#include "quarlo_utils/stats/level_lists.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/death_text.h"

namespace {

using quarlo::ParseSizes;
using quarlo::ParseTimes;

struct Case {
  const char* text;
  int32_t capacity;
  int32_t items;                // what the parser returns
  std::vector<int64_t> stored;  // what it stored, in order
};

// The buffer starts as eight -1 values, so an untouched slot can be told from a stored one. With
// "1K, 2MB 3" and capacity 2 the parser returns 3, yet slot 2 must still hold -1.
void check(int32_t (*parse)(const char*, int64_t*, int32_t), const Case& c) {
  std::vector<int64_t> values(8, -1);
  EXPECT_EQ(parse(c.text, values.data(), c.capacity), c.items) << (c.text ? c.text : "(null)");
  std::vector<int64_t> expected = c.stored;
  expected.resize(8, -1);  // nothing written past the capacity
  EXPECT_EQ(values, expected) << (c.text ? c.text : "(null)");
}

TEST(LevelListsTest, Sizes) {
  const Case cases[] = {
      {"1K, 2MB 3", 8, 3, {1024, 2097152, 3}},
      {"1K, 2MB 3", 2, 3, {1024, 2097152}},  // counted past the capacity
      {"1Kb 5B 6b 1 G 1T", 8, 5, {1024, 5, 6, 1073741824, 1099511627776}},
      {" 7 , 8,9 ", 8, 3, {7, 8, 9}},
      {"8388607T", 8, 1, {INT64_C(8388607) << 40}},
      {"9223372036854775807", 8, 1, {INT64_MAX}},
      {"", 8, 0, {}},
      {nullptr, 8, 0, {}},
      {"1 2", 0, 2, {}},
  };
  for (const Case& c : cases) check(ParseSizes, c);
}

TEST(LevelListsTest, Times) {
  const Case cases[] = {
      {"30s, 5min, 2h 1d", 8, 4, {30, 300, 7200, 86400}},
      {"1SEC 2Se 3mI 4HR 5DaY 6dA 7", 8, 7, {1, 2, 180, 14400, 432000, 518400, 7}},
      {"10 m", 8, 1, {600}},
  };
  for (const Case& c : cases) check(ParseTimes, c);
}

TEST(LevelListsDeathTest, BadItemsEndTheProcessAtTheirOffset) {
  struct Bad {
    bool sizes;
    const char* text;
    const char* message;
  };
  // Overflow is reported at the start of its item: 8388608T is 2^23 * 2^40 = 2^63, one above
  // INT64_MAX.
  const Bad cases[] = {
      {true, "4k", "Invalid input to ParseSizes at offset 1 in '4k'"},  // lower-case k is no unit
      {true, "1K, K", "Invalid input to ParseSizes at offset 4 in '1K, K'"},
      {true, "1,,2", "Invalid input to ParseSizes at offset 2 in '1,,2'"},
      {true, "-1", "Invalid input to ParseSizes at offset 0 in '-1'"},
      {true, "1, 9223372036854775808",
       "Invalid input to ParseSizes at offset 3 in '1, 9223372036854775808'"},
      {true, "2 8388608T", "Invalid input to ParseSizes at offset 2 in '2 8388608T'"},
      {false, "5mins", "Invalid input to ParseTimes at offset 4 in '5mins'"},
      {false, "106751991167301d", "Invalid input to ParseTimes at offset 0 in '106751991167301d'"},
  };
  for (const Bad& c : cases) {
    int64_t values[4];
    // The death test matches a regular expression, so the message is quoted to be taken literally.
    EXPECT_EXIT((c.sizes ? ParseSizes : ParseTimes)(c.text, values, 4), testing::ExitedWithCode(4),
                quarlo_test::regex_quoted(c.message))
        << c.text;
  }
}

}  // namespace
