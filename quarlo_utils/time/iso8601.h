// ISO 8601 date and time texts, extended (2023-11-15T10:20:30Z) and basic
// (20231115T102030Z), as used in the time stamps of rotated log file names.
#pragma once

#include <ctime>

namespace quarlo {

// Reads text into *time as struct tm fields (tm_year from 1900, tm_mon from
// 0); fields the text does not give are -1, and so are tm_wday, tm_yday and
// tm_isdst. A text whose first character is 'T' or whose third is ':' holds a
// time only. When the seconds were read, *microseconds (if given) receives
// the fraction after a '.' (digits past the sixth are dropped), 0 without one.
// *isUtc (if given) tells whether a 'Z' or 'z' follows the last field read.
void iso8601_parse(const char* text, struct tm* time, int* microseconds, bool* isUtc);

enum Iso8601Kind { ISO8601_DATE = 0, ISO8601_TIME = 1, ISO8601_DATE_TIME = 2 };

// The longest text and its NUL: "2023-11-15T10:20:30.123456Z".
constexpr int ISO8601_BUFFER_SIZE = 28;

// Writes the date (kind 0), time (kind 1) or both (any other kind) of *time
// into buffer, which holds ISO8601_BUFFER_SIZE bytes, and returns it. Fields
// are clamped to their ranges. fractionDigits 1, 2, 3 or 6 add the fraction,
// already scaled to that many digits by the caller, after the seconds; a
// fraction of 1000000 or more adds none. utc appends 'Z'.
char* iso8601_format(char* buffer, const struct tm* time, bool extended, int kind, bool utc,
                     int fraction, int fractionDigits);

}  // namespace quarlo
