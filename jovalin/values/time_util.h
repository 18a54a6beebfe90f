// Time texts, broken-down calendar times, the local zone offset and calendar
// arithmetic. Times are 64-bit seconds since the epoch.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "jovalin/values/value.h"

namespace jovalin {

// Appends "YYYY-MM-DDTHH:MM:SS" at the value's own zone and the zone as
// "+hh:mm" or "-hh:mm" (an offset of 0 reads "-00:00"). False, and nothing
// appended, when the time cannot be converted to a calendar time.
bool AbsTimeToText(const AbsTime& t, std::string& out);

// Appends the relative-time text: [-][D+]HH:MM:SS with leading zero parts
// left out, seconds in the real form when there is a fraction (1.5, 01:00:0.25).
// Whole seconds are taken to 64 bits, saturating.
void RelTimeToText(double secs, std::string& out);

// Appends the decimal digits of any 64-bit integer.
void AppendInt64(int64_t i, std::string& out);

// The C library's UTC and local conversions, copied into the caller's record
// (when one is given). False when the time cannot be converted; the record is
// then left untouched.
bool UtcBrokenDown(int64_t secs, struct tm* out);
bool LocalBrokenDown(int64_t secs, struct tm* out);

// Local zone offset at a time, in seconds east of UTC; with withoutDst set and
// daylight saving in force, the offset without the daylight-saving hour.
// -1 when the time cannot be converted.
int32_t LocalZoneOffset(int64_t secs, bool withoutDst);

// The local offset at a time, daylight saving included.
inline int32_t ZoneOffsetAt(int64_t secs) { return LocalZoneOffset(secs, false); }

// Day count with 1 January of year 1 as day 1; month 1 to 12.
int32_t DayNumber(int32_t year, int32_t month, int32_t day);
// Day of week (0 Sunday) and day of year (0 for 1 January).
void WeekdayAndYearday(int32_t year, int32_t month, int32_t day, int32_t& weekday,
                       int32_t& yearday);
bool IsLeapYear(int32_t year);

}  // namespace jovalin
