/*
 * Checks the helpers beneath the expression code: the failure exit, time and number text, zone
 * offsets, calendar arithmetic, the random generator, case-blind names and the two unescapers.
 * Most tests walk a table of inputs and expected results; the real-number and name tests compare
 * seeded random input with a simple reference written in the test. Many of the helpers append to
 * or change the string they are given, so the tests start from a known buffer. The zone test
 * changes the process's time zone and must set it back to UTC at its end.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "jovalin/functions/random.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/failure_exit.h"
#include "jovalin/text_forms/unescape.h"
#include "jovalin/values/float_checks.h"
#include "jovalin/values/real_text.h"
#include "jovalin/values/time_util.h"
#include "time_zone.h"

namespace jovalin {
namespace {

using quarlo_test::kBerlin;
using quarlo_test::SetZone;

TEST(FailureExit, WritesTheBannerAndExitsWithOne) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run, and
  // matches the pattern against its standard error. The line number is matched loosely so that
  // edits to this file do not break the test.
  EXPECT_EXIT(JOVALIN_FAILURE("Should not reach %s", "here"), ::testing::ExitedWithCode(1),
              "^\\*\\*\\*\\* Jovalin Failure in .*util_test\\.cpp, line [0-9]+:\nShould not "
              "reach here$");
  EXPECT_EXIT(
      {
        FailureFile = nullptr;
        FailureLine = 7;
        FailureExit("x");
      },
      ::testing::ExitedWithCode(1), "^\\*\\*\\*\\* Jovalin Failure in <unknown file>, line 7:\nx$");
}

TEST(TimeText, AbsoluteTimes) {
  struct Case {
    int64_t secs;
    int32_t offset;
    const char* text;
  };
  // The seconds are UTC and the offset is added before printing, so 0 at -5 hours falls on the
  // previous day, 19:00. An offset of zero is written "-00:00".
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00-00:00"},
      {0, -5 * 3600, "1969-12-31T19:00:00-05:00"},
      {0, 5 * 3600 + 1800, "1970-01-01T05:30:00+05:30"},
      {0, 3600, "1970-01-01T01:00:00+01:00"},
      {1700130030, 0, "2023-11-16T10:20:30-00:00"},
      {4102444800LL, 0, "2100-01-01T00:00:00-00:00"},  // past 2038
  };
  for (const Case& c : cases) {
    // The prefix shows that the text is appended and not assigned.
    std::string out = "prefix:";
    EXPECT_TRUE(AbsTimeToText(AbsTime{c.secs, c.offset}, out));
    EXPECT_EQ(out, std::string("prefix:") + c.text);
  }
  std::string out;
  EXPECT_FALSE(AbsTimeToText(AbsTime{std::numeric_limits<int64_t>::max(), 0}, out))
      << "a time the calendar cannot hold is refused";
  // A refusal leaves the buffer untouched, without half a date in it.
  EXPECT_EQ(out, "");
}

TEST(TimeText, RelativeTimes) {
  struct Case {
    double secs;
    const char* text;
  };
  // Leading units that are zero are dropped, and a sign goes in front of the whole text. 90061 is
  // 86400 + 3600 + 60 + 1, hence 1+01:01:01. Seconds with a fraction lose their zero padding, as
  // in 01:00:0.25. For 1e12, 11574074 days leave 6400 seconds, which is 01:46:40.
  const std::vector<Case> cases = {
      {90, "01:30"},
      {3600, "01:00:00"},
      {86400, "1+00:00:00"},
      {5, "05"},
      {0, "00"},
      {-5, "-05"},
      {1.5, "1.5"},
      {90061, "1+01:01:01"},
      {59.5, "59.5"},
      {3600.25, "01:00:0.25"},
      {-90, "-01:30"},
      {1e12, "11574074+01:46:40"},  // whole seconds in 64 bits: no wrap past 68 years
  };
  for (const Case& c : cases) {
    std::string out;
    RelTimeToText(c.secs, out);
    EXPECT_EQ(out, c.text) << c.secs;
  }
}

TEST(TimeText, Int64Digits) {
  // Digits are written two at a time: lengths odd and even, and the values
  // around each change of length.
  for (int64_t i :
       {int64_t{0}, int64_t{-1}, int64_t{9}, int64_t{10}, int64_t{-10}, int64_t{99}, int64_t{100},
        int64_t{-101}, int64_t{999}, int64_t{1000}, int64_t{10203}, int64_t{1234567890123},
        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    std::string out;
    AppendInt64(i, out);
    // std::to_string serves as the independent reference. The smallest value matters most, since
    // its sign cannot simply be flipped within 64 bits.
    EXPECT_EQ(out, std::to_string(i));
  }
}

// The general style is "%.16G" where that reads back, "%.17G" elsewhere, with
// ".0" added to a text without '.' or 'E'. Doubles whose exact value has few
// digits are written without a conversion: around every edge of that road
// (16 digits, the turn to exponent form below 1E-04, large shifts, odd and
// even digit counts, signs) the text must be printf's.
TEST(RealText, GeneralStyleIsPrintfsText) {
  // The reference tries 16 significant digits, reads them back and turns to 17 only when the value
  // changed; 17 digits are enough to restore any double. A result such as "100" then gets ".0".
  const auto printf_text = [](double r) {
    char text[64];
    std::snprintf(text, sizeof text, "%.16G", r);
    if (std::strtod(text, nullptr) != r) std::snprintf(text, sizeof text, "%.17G", r);
    std::string out = text;
    if (out.find_first_of(".E") == std::string::npos) out += ".0";
    return out;
  };
  std::vector<double> values = {0.5,
                                1.0,
                                100.0,
                                2.5,
                                1249987.625,
                                0.0001220703125,
                                6.103515625E-05,
                                0.000244140625,
                                0.1,
                                1.0 / 3,
                                9007199254740992.0,
                                9007199254740990.0,
                                4503599627370495.5,
                                1E+15,
                                9999999999999998.0,
                                1E+16,
                                1E+17,
                                1024.0 * 1024 * 1024 * 8,
                                DBL_MIN,
                                DBL_MAX,
                                1E-300,
                                123456789.0078125};
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(71);
  for (int i = 0; i < 20000; ++i) {
    // The random shift varies the bit length, so small and large whole numbers both occur.
    // Dividing by a power of two below gives values with a finite decimal expansion, for example 5
    // with a shift of 1 gives 2.5.
    const uint64_t whole = random() >> (random() % 64);
    const int shift = static_cast<int>(random() % 40);
    values.push_back(std::ldexp(static_cast<double>(whole), -shift));
  }
  for (double value : values) {
    for (double r : {value, -value}) {
      // The shift can leave nothing of the number; zero is not part of this comparison.
      if (r == 0) continue;
      // Room enough for the longest form: -2.2250738585072014E-308 takes 24 characters and the
      // terminating NUL.
      char text[32];
      FormatFiniteReal(r, RealStyle::General, text, sizeof text);
      ASSERT_EQ(text, printf_text(r)) << std::hexfloat << r;
    }
  }
}

TEST(ZoneOffset, UtcAndDaylightSaving) {
  SetZone("UTC");
  EXPECT_EQ(LocalZoneOffset(1688205600, false), 0);
  SetZone(kBerlin);
  EXPECT_EQ(LocalZoneOffset(1688205600, false), 7200);  // July
  // The second argument asks for the standard offset: in July it takes the daylight hour off
  // again, and in January it makes no difference.
  EXPECT_EQ(LocalZoneOffset(1688205600, true), 3600);
  EXPECT_EQ(LocalZoneOffset(1673780400, false), 3600);  // January
  EXPECT_EQ(LocalZoneOffset(1673780400, true), 3600);
  // Local time already on the next day while UTC is not.
  EXPECT_EQ(ZoneOffsetAt(1688248800 - 1800), 7200);  // 21:30 UTC, 23:30 local
  // The clock times alone would give 0 - 22 = -22 hours. The local date is one day ahead, which
  // adds 24 and yields the right 2 hours.
  EXPECT_EQ(ZoneOffsetAt(1688248800), 7200);         // 22:00 UTC, 00:00 local
  // In this POSIX notation the number counts hours west of UTC, so 5 means an offset of -5 hours,
  // and no daylight rule is given.
  SetZone("EST5");
  EXPECT_EQ(ZoneOffsetAt(1688169600), -5 * 3600);  // 00:00 UTC, previous day locally
  // A time that cannot be converted is reported as -1, which is not a whole-hour offset.
  EXPECT_EQ(LocalZoneOffset(std::numeric_limits<int64_t>::max(), false), -1);
  // The zone belongs to the whole process, so it is set back for the tests that follow.
  SetZone("UTC");
}

TEST(BrokenDown, ConvertsOrRefuses) {
  struct tm tm {};
  // One day plus 3661 seconds is 01:01:01 on January 2.
  ASSERT_TRUE(UtcBrokenDown(86400 + 3661, &tm));
  EXPECT_EQ(tm.tm_mday, 2);
  EXPECT_EQ(tm.tm_hour, 1);
  // A null target is accepted, and the call still reports that the time can be converted.
  EXPECT_TRUE(UtcBrokenDown(0, nullptr));
  // A marker value: if a refused conversion wrote to the record, the 42 would be gone.
  tm.tm_year = 42;
  EXPECT_FALSE(UtcBrokenDown(std::numeric_limits<int64_t>::max(), &tm));
  EXPECT_FALSE(LocalBrokenDown(std::numeric_limits<int64_t>::min(), &tm));
  EXPECT_EQ(tm.tm_year, 42) << "a refused conversion leaves the record alone";
}

TEST(Calendar, DaysWeekdaysAndLeapYears) {
  int32_t weekday = -1, yearday = -1;
  // Weekdays count from Sunday as 0 and days of the year from 0, so Monday, January 1, 2024 gives
  // 1 and 0. The last day of that leap year is 365.
  WeekdayAndYearday(2024, 1, 1, weekday, yearday);
  EXPECT_EQ(weekday, 1);
  EXPECT_EQ(yearday, 0);
  WeekdayAndYearday(2024, 12, 31, weekday, yearday);
  EXPECT_EQ(weekday, 2);
  EXPECT_EQ(yearday, 365);
  WeekdayAndYearday(2023, 3, 1, weekday, yearday);
  EXPECT_EQ(weekday, 3);
  // January and February 2023 have 31 + 28 = 59 days, so March 1 has index 59.
  EXPECT_EQ(yearday, 59);
  EXPECT_EQ(DayNumber(1, 1, 1), 1);
  WeekdayAndYearday(INT32_MAX, INT32_MAX, INT32_MAX, weekday, yearday);
  EXPECT_TRUE(weekday >= 0 && weekday <= 6) << "wrapped day counts still name a weekday";
  EXPECT_EQ(DayNumber(2000000000, 12, 31) - DayNumber(2000000000, 12, 30), 1)
      << "huge years stay defined";
  // A century year is a leap year only when 400 divides it, which separates 1900 from 2000.
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(2023));
}

TEST(Random, FifteenBitGeneratorWithSrandSemantics) {
  SeedRandom(1);
  // x = x * 214013 + 2531011; (x >> 16) & 0x7FFF
  EXPECT_EQ(RandomInteger(), 41);
  EXPECT_EQ(RandomInteger(), 18467);
  EXPECT_EQ(RandomInteger(), 6334);
  // The same seed restarts the sequence from its first number.
  SeedRandom(1);
  EXPECT_EQ(RandomInteger(), 41);
  for (int i = 0; i < 1000; ++i) {
    const double r = RandomReal();
    ASSERT_GE(r, 0.0);
    // Both ends are allowed, so a caller may not count on a result below 1.
    ASSERT_LE(r, 1.0);
  }
}

TEST(FloatChecks, NaNAndInfinity) {
  EXPECT_TRUE(IsNaN(std::nan("")));
  EXPECT_FALSE(IsNaN(1.0));
  // The result carries the sign of the infinity, so it has to be compared with 0 rather than with
  // 1.
  EXPECT_EQ(IsInf(-INFINITY), -1);
  EXPECT_EQ(IsInf(INFINITY), 1);
  EXPECT_EQ(IsInf(1e308), 0);
}

// A record's attribute order follows these hash values, so they stay the
// byte-by-byte sum h = 5h + (c | 0x20) up to the first NUL, whatever the
// length, the case and where a NUL stands.
TEST(CaseBlindNames, HashIsTheBytewiseSumUpToTheFirstNul) {
  const auto reference = [](const std::string& name) {
    uint64_t h = 0;
    for (char c : name) {
      if (c == '\0') break;
      // For "ab" this gives 97, then 5 * 97 + 98 = 583, and "AB" gives the same because 0x20 is
      // set in each byte. The unsigned cast keeps bytes from 0x80 up from turning negative, and
      // the sum wraps in 64 bits.
      h = 5 * h + (static_cast<unsigned char>(c) | 0x20u);
    }
    return static_cast<std::size_t>(h);
  };
  std::mt19937 random(71);
  const std::string letters = "aZq_9.\x80\xff";
  for (std::size_t length = 0; length <= 21; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string name;
      for (std::size_t i = 0; i < length; ++i) name += letters[random() % letters.size()];
      // Every fourth round puts a NUL somewhere in the name; the bytes behind it must not affect
      // the hash.
      if (length > 0 && round % 4 == 0) name[random() % length] = '\0';
      EXPECT_EQ(NoCaseHash()(name), reference(name)) << "length " << length;
    }
  }
  EXPECT_EQ(NoCaseHash()("RequestMemory"), NoCaseHash()("REQUESTmemory"));
}

// Two names are equal when every byte is, A-Z taken as a-z and nothing else
// folded: wherever in a long name a letter's case or a byte differs.
TEST(CaseBlindNames, EqualityFoldsOnlyAsciiLettersAtEveryPosition) {
  // Written out by range, so the result does not depend on the locale and leaves bytes above 127
  // alone.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto reference = [&lower](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  std::mt19937 random(72);
  // '@' and '`', '[' and '{' differ only in the bit that folds letters.
  const std::string letters = "aZq_@`[{9\x80\xff";
  for (std::size_t length = 0; length <= 21; ++length) {
    for (int round = 0; round < 30; ++round) {
      std::string name;
      for (std::size_t i = 0; i < length; ++i) name += letters[random() % letters.size()];
      std::string other = name;
      if (length > 0) {
        char& c = other[random() % length];
        if (round % 2 == 0) {
          // 'a' becomes 'A' and the names stay equal, but '@' (0x40) becomes '`' (0x60) and they
          // must differ. The hash gives such a pair the same value, which is allowed, so equality
          // has to tell them apart.
          c = static_cast<char>(c ^ 0x20);  // another case, or another byte
        } else {
          // The draw may pick the byte already there, so the expected answer comes from the
          // reference and is not assumed to be false.
          c = letters[random() % letters.size()];
        }
      }
      EXPECT_EQ(EqualNoCase(name, other), reference(name, other)) << name << " / " << other;
      // The arguments are swapped here, which checks that the comparison is symmetric as well.
      EXPECT_EQ(NoCaseEqual()(other, name), reference(name, other));
    }
  }
  EXPECT_TRUE(EqualNoCase("TransferLocalMachineName", "transferlocalmachinename"));
  EXPECT_FALSE(EqualNoCase("TransferLocalMachineName", "TransferLocalMachineNam"));
  EXPECT_FALSE(EqualNoCase("TransferLocalMachineName", "TransferLocalMachineNamf"));
}

TEST(Unescape, Classic) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  // A third octal digit is taken only if the result still fits a byte. In \400 the first two
  // digits make 32, so the result is a space and a literal 0. In \1234 they make 10, so the 3 is
  // taken, giving 83, 'S', and the 4 stays. A NUL makes the text invalid, and an unknown escape
  // just loses its backslash.
  const std::vector<Case> cases = {
      {"\\101", "A", true},
      {"\\0", std::string(1, '\0'), false},
      {"\\400", " 0", true},  // the third digit only while the first two are below 32
      {"\\q", "q", true},
      {"a\\tb\\n", "a\tb\n", true},
      {"\\\"\\'\\?\\\\", "\"'?\\", true},
      {"end\\", "end\\", true},
      {"\\377x", "\377x", true},
      {"\\1234", "S4", true},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // Starts as the opposite of what is expected, so the test fails if the function does not set
    // it.
    bool valid = !c.valid;
    UnescapeClassic(text, valid);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
  }
}

TEST(Unescape, Json) {
  struct Case {
    std::string in, out;
    bool valid, marked;
  };
  const std::vector<Case> cases = {
      {"\\u00e9", "\xC3\xA9", true, false},
      {"\\u0041", "A", true, false},
      {"\\u20AC", "\xE2\x82\xAC", true, false},
      {"a\\u0000b", "a", false, false},
      {"x\\u12", "x", false, false},
      {"\\u12zz", "", false, false},
      {"\\/ab\\/", "/ab/", true, true},
      {"\\n\\\"\\/", "\n\"/", true, false},
      // Runs between escapes are kept whole; a last lone backslash stays.
      {"/Expr(a == \\\"x\\\" && b)\\/ tail", "/Expr(a == \"x\" && b)/ tail", true, false},
      {"ab\\tcd\\\\ef\\", "ab\tcd\\ef\\", true, false},
      {"\\ud83d\\ude00 and \\ud83d alone", "\xF0\x9F\x98\x80 and \xED\xA0\xBD alone", true, false},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    bool valid = !c.valid, marked = !c.marked;
    UnescapeJson(text, valid, marked);
    EXPECT_EQ(valid, c.valid) << c.in;
    EXPECT_EQ(marked, c.marked) << c.in;
    // For an invalid input just the flags are checked; the text left behind is not part of the
    // contract tested here.
    if (c.valid) {
      EXPECT_EQ(text, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace jovalin
