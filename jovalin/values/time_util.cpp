#include "jovalin/values/time_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace jovalin {

namespace {

bool ToTimeT(int64_t secs, time_t& t) {
  t = static_cast<time_t>(secs);
  return static_cast<int64_t>(t) == secs;
}

}  // namespace

bool UtcBrokenDown(int64_t secs, struct tm* out) {
  time_t t;
  struct tm result {};
  if (!ToTimeT(secs, t) || !gmtime_r(&t, &result)) return false;
  if (out) *out = result;
  return true;
}

bool LocalBrokenDown(int64_t secs, struct tm* out) {
  time_t t;
  struct tm result {};
  if (!ToTimeT(secs, t) || !localtime_r(&t, &result)) return false;
  if (out) *out = result;
  return true;
}

bool AbsTimeToText(const AbsTime& t, std::string& out) {
  // secs + offset cannot overflow for any time the calendar can convert; the
  // wrap-free sum keeps absurd inputs defined and lets the conversion refuse them.
  const int64_t wall = static_cast<int64_t>(static_cast<uint64_t>(t.secs) +
                                            static_cast<uint64_t>(static_cast<int64_t>(t.offset)));
  struct tm tm;
  if (!UtcBrokenDown(wall, &tm)) return false;
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  const int64_t magnitude = std::llabs(static_cast<int64_t>(t.offset));
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", t.offset > 0 ? '+' : '-',
                static_cast<int>(magnitude / 3600), static_cast<int>((magnitude / 60) % 60));
  out += zone;
  return true;
}

void RelTimeToText(double secs, std::string& out) {
  if (secs < 0) {
    out += '-';
    secs = -secs;
  }
  // Whole seconds in 64 bits, so spans past 68 years print right; beyond
  // the 64-bit range they stop at its end.
  const int64_t whole = std::isnan(secs) ? 0 : TruncateToInt64(secs);
  const double fraction = std::isfinite(secs) ? secs - std::floor(secs) : 0.0;
  const long long days = whole / 86400;
  const int hours = static_cast<int>((whole % 86400) / 3600);
  const int minutes = static_cast<int>((whole % 3600) / 60);
  const int wholeSeconds = static_cast<int>(whole % 60);
  const double seconds = wholeSeconds + fraction;

  char buf[64];
  if (fraction == 0.0) {
    if (days) {
      std::snprintf(buf, sizeof buf, "%lld+%02d:%02d:%02d", days, hours, minutes, wholeSeconds);
    } else if (hours) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, wholeSeconds);
    } else if (minutes) {
      std::snprintf(buf, sizeof buf, "%02d:%02d", minutes, wholeSeconds);
    } else {
      std::snprintf(buf, sizeof buf, "%02d", wholeSeconds);
    }
  } else {
    if (days) {
      std::snprintf(buf, sizeof buf, "%lld+%02d:%02d:%02g", days, hours, minutes, seconds);
    } else if (hours) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02g", hours, minutes, seconds);
    } else if (minutes) {
      std::snprintf(buf, sizeof buf, "%02d:%02g", minutes, seconds);
    } else {
      std::snprintf(buf, sizeof buf, "%02g", seconds);
    }
  }
  out += buf;
}

void AppendInt64(int64_t i, std::string& out) {
  char buf[24];
  char* p = buf + sizeof buf;
  // Work on the unsigned magnitude so the most negative value is exact.
  uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  // Two digits per division.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (magnitude >= 100) {
    const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
    magnitude /= 100;
    p -= 2;
    p[0] = kPairs[pair];
    p[1] = kPairs[pair + 1];
  }
  if (magnitude >= 10) {
    const unsigned pair = static_cast<unsigned>(magnitude) * 2;
    p -= 2;
    p[0] = kPairs[pair];
    p[1] = kPairs[pair + 1];
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (i < 0) *--p = '-';
  out.append(p, buf + sizeof buf - p);
}

int32_t LocalZoneOffset(int64_t secs, bool withoutDst) {
  struct tm local, utc;
  if (!LocalBrokenDown(secs, &local) || !UtcBrokenDown(secs, &utc)) return -1;
  int32_t diff = ((local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 +
                 local.tm_sec - utc.tm_sec;
  if (local.tm_year > utc.tm_year) {
    diff += 86400;
  } else if (local.tm_year < utc.tm_year) {
    diff -= 86400;
  } else if (local.tm_yday > utc.tm_yday) {
    diff += 86400;
  } else if (local.tm_yday < utc.tm_yday) {
    diff -= 86400;
  }
  if (withoutDst && local.tm_isdst > 0) diff -= 3600;
  return diff;
}

bool IsLeapYear(int32_t year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int32_t DayNumber(int32_t year, int32_t month, int32_t day) {
  // Computed in 64 bits so absurd years cannot overflow; the count is then
  // taken modulo 2^32 as the 32-bit result.
  const int64_t y = year, m = month, d = day;
  int64_t k = 0;
  if (m > 2) k = IsLeapYear(year) ? -1 : -2;
  const int64_t n =
      365 * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 + (367 * m - 362) / 12 + k + d - 365;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

void WeekdayAndYearday(int32_t year, int32_t month, int32_t day, int32_t& weekday,
                       int32_t& yearday) {
  // Day numbers of absurd dates have wrapped, so the difference wraps too
  // (computed unsigned) and the weekday is taken in 0..6 for any count.
  const int32_t n = DayNumber(year, month, day);
  weekday = (n % 7 + 7) % 7;
  yearday =
      static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(DayNumber(year, 1, 1)));
}

}  // namespace jovalin
