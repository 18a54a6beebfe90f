/*
 * Tests the conversion between ISO 8601 text and struct tm, with microseconds and a UTC mark
 * carried beside it. The parse() helper fills its result with recognisable junk before calling
 * iso8601_parse, so a field that was not set stands out from one reported absent as -1. The format
 * tests start from sample_time() or from values out of range and compare the whole text. A final
 * round trip feeds formatted text back into the parser.
 */
#include "quarlo_utils/time/iso8601.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using quarlo::iso8601_format;
using quarlo::iso8601_parse;

struct Parsed {
  struct tm time;
  int usec = -7;  // -7: not written
  bool utc = false;
};

Parsed parse(const char* text) {
  Parsed p;
  // Every int field starts as 0x55555555, so an expected -1 must have been written by the parser.
  memset(&p.time, 0x55, sizeof p.time);
  iso8601_parse(text, &p.time, &p.usec, &p.utc);
  return p;
}

TEST(Iso8601Parse, ExtendedAndBasicFormsReadTheSame) {
  for (const char* text : {"2023-11-15T10:20:30.5Z", "20231115T102030.5Z"}) {
    SCOPED_TRACE(text);
    const Parsed p = parse(text);
    // tm_year counts from 1900 and tm_mon from 0, so 2023 reads as 123 and November as 10.
    EXPECT_EQ(p.time.tm_year, 123);
    EXPECT_EQ(p.time.tm_mon, 10);
    EXPECT_EQ(p.time.tm_mday, 15);
    EXPECT_EQ(p.time.tm_hour, 10);
    EXPECT_EQ(p.time.tm_min, 20);
    EXPECT_EQ(p.time.tm_sec, 30);
    EXPECT_EQ(p.time.tm_wday, -1);
    EXPECT_EQ(p.time.tm_yday, -1);
    EXPECT_EQ(p.time.tm_isdst, -1);
    // The digits are scaled to microseconds: ".5" is 500000, not 5.
    EXPECT_EQ(p.usec, 500000);
    EXPECT_TRUE(p.utc);
  }
}

TEST(Iso8601Parse, PartialTexts) {
  struct Case {
    const char* text;
    int year, mon, mday, hour, min, sec;
    int usec;  // -7: not written
    bool utc;
  };
  // Microseconds are written once seconds are present, as 0 when there is no fraction; without
  // seconds they keep their -7. The UTC mark needs no seconds, as "10:20Z" shows.
  const Case cases[] = {
      {"10:20", -1, -1, -1, 10, 20, -1, -7, false},
      {"T1020", -1, -1, -1, 10, 20, -1, -7, false},
      {"10:20Z", -1, -1, -1, 10, 20, -1, -7, true},
      {"2023-11-15", 123, 10, 15, -1, -1, -1, -7, false},
      {"2023-11", 123, 10, -1, -1, -1, -1, -7, false},
      {"2023-11-15T10:20:30", 123, 10, 15, 10, 20, 30, 0, false},
      {"2023-11-15T10:20:30z", 123, 10, 15, 10, 20, 30, 0, true},
      {"10:20:30.25", -1, -1, -1, 10, 20, 30, 250000, false},
      {"10:20:30.000001Z", -1, -1, -1, 10, 20, 30, 1, true},
      // More than six digits: the extra ones are dropped, not the fraction.
      {"10:20:30.1234567Z", -1, -1, -1, 10, 20, 30, 123456, true},
      {"10:20:30.", -1, -1, -1, 10, 20, 30, 0, false},
      {"ab", -1, -1, -1, -1, -1, -1, -7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.time.tm_year, c.year);
    EXPECT_EQ(p.time.tm_mon, c.mon);
    EXPECT_EQ(p.time.tm_mday, c.mday);
    EXPECT_EQ(p.time.tm_hour, c.hour);
    EXPECT_EQ(p.time.tm_min, c.min);
    EXPECT_EQ(p.time.tm_sec, c.sec);
    EXPECT_EQ(p.usec, c.usec);
    EXPECT_EQ(p.utc, c.utc);
  }
}

TEST(Iso8601Parse, MissingArgumentsAreTolerated) {
  struct tm time;
  memset(&time, 0, sizeof time);
  iso8601_parse(nullptr, &time, nullptr, nullptr);
  // The struct was zeroed before, so -1 shows that even a null text marks the fields as absent.
  EXPECT_EQ(time.tm_year, -1);
  iso8601_parse("2023-11-15T10:20:30.5Z", &time, nullptr, nullptr);
  EXPECT_EQ(time.tm_sec, 30);
  iso8601_parse("2023", nullptr, nullptr, nullptr);
}

struct tm sample_time() {
  struct tm t;
  // Clears the fields not set below, including extra ones that some platforms add to struct tm.
  memset(&t, 0, sizeof t);
  t.tm_year = 123;
  t.tm_mon = 10;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  return t;
}

TEST(Iso8601Format, FormsAndFractions) {
  struct Case {
    bool extended;
    // 0 gives the date, 1 the time and 2 both. The time alone starts with 'T' only in the basic
    // form, and the date alone has no 'Z' even when utc is set.
    int kind;
    bool utc;
    // The fraction is a count of units of the last digit, so 7 with 2 digits prints ".07" and 42
    // with 3 prints ".042".
    int fraction, digits;
    const char* expected;
  };
  // The two ends of the range differ: a fraction too large for its digits is left out, while a
  // negative one is printed as zeros.
  const Case cases[] = {
      {true, 2, true, 0, 0, "2023-11-15T10:20:30Z"},
      {false, 2, true, 0, 0, "20231115T102030Z"},
      {true, 0, true, 0, 0, "2023-11-15"},
      {false, 0, false, 0, 0, "20231115"},
      {true, 1, false, 0, 0, "10:20:30"},
      {false, 1, true, 0, 0, "T102030Z"},
      {true, 2, false, 5, 1, "2023-11-15T10:20:30.5"},
      {true, 2, false, 7, 2, "2023-11-15T10:20:30.07"},
      {true, 2, true, 42, 3, "2023-11-15T10:20:30.042Z"},
      {true, 2, true, 123456, 6, "2023-11-15T10:20:30.123456Z"},
      {true, 2, false, 12, 4, "2023-11-15T10:20:30"},       // unsupported digit count
      {true, 2, false, 1000000, 6, "2023-11-15T10:20:30"},  // out of range: no fraction
      {true, 2, true, -2147483647 - 1, 6, "2023-11-15T10:20:30.000000Z"},  // bounded
  };
  for (const Case& c : cases) {
    char buffer[quarlo::ISO8601_BUFFER_SIZE];
    const struct tm t = sample_time();
    EXPECT_STREQ(iso8601_format(buffer, &t, c.extended, c.kind, c.utc, c.fraction, c.digits),
                 c.expected);
  }
}

TEST(Iso8601Format, FieldsAreClampedToTheirRanges) {
  struct tm t;
  memset(&t, 0, sizeof t);
  // Each field is clamped separately: month -1 becomes 01, day 40 becomes 31, hour 99 becomes 24,
  // minute -5 becomes 00 and second 61 becomes 60. The result need not be a real date.
  t.tm_year = 9000;  // 10900
  t.tm_mon = -1;
  t.tm_mday = 40;
  t.tm_hour = 99;
  t.tm_min = -5;
  t.tm_sec = 61;
  char buffer[quarlo::ISO8601_BUFFER_SIZE];
  EXPECT_STREQ(iso8601_format(buffer, &t, true, 2, true, 999999, 6), "9999-01-31T24:00:60.999999Z");
  // -3000 + 1900 is -1100, which is raised to year 0000; month 20 falls to 12 and day 0 rises to
  // 01.
  t.tm_year = -3000;
  t.tm_mon = 20;
  t.tm_mday = 0;
  EXPECT_STREQ(iso8601_format(buffer, &t, false, 0, false, 0, 0), "00001201");
}

TEST(Iso8601, FormattedTextParsesBack) {
  char buffer[quarlo::ISO8601_BUFFER_SIZE];
  const struct tm t = sample_time();
  // Six digits make the fraction equal to microseconds, so the same number must come back.
  const Parsed p = parse(iso8601_format(buffer, &t, false, 2, true, 654321, 6));
  EXPECT_EQ(p.time.tm_year, 123);
  EXPECT_EQ(p.time.tm_sec, 30);
  EXPECT_EQ(p.usec, 654321);
  EXPECT_TRUE(p.utc);
}

}  // namespace
