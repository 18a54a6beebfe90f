/*
 * Converts between ISO 8601 text and struct tm. Parsing moves one position through the text field
 * by field and stops storing at the first field that is missing; formatting clamps each value
 * first, so that the result fits the fixed buffer.
 */
#include "quarlo_utils/time/iso8601.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo {

namespace {

// Skips '-', ':' and 'T', then takes the next n characters as a number.
// Returns the position after them, or NULL when the text ends first.
const char* iso8601_next_field(const char* p, int n, int* value) {
  while (*p == '-' || *p == ':' || *p == 'T') ++p;
  // Room for seven digits and the NUL, so n must not exceed 7.
  char digits[8];
  for (int i = 0; i < n; ++i) {
    if (p[i] == '\0') return nullptr;
    digits[i] = p[i];
  }
  digits[n] = '\0';
  *value = atoi(digits);
  return p + n;
}

// Taking long long lets callers add 1900 or 1 to an int field without overflow before the range is
// applied.
int clamp(long long value, int low, int high) {
  return static_cast<int>(value < low ? low : value > high ? high : value);
}

}  // namespace

void iso8601_parse(const char* text, struct tm* time, int* microseconds, bool* isUtc) {
  if (time) {
    time->tm_sec = time->tm_min = time->tm_hour = -1;
    time->tm_mday = time->tm_mon = time->tm_year = -1;
    time->tm_wday = time->tm_yday = time->tm_isdst = -1;
  }
  if (!text || !time) return;
  // text[2] is read next, so shorter texts stop here, with the fields at -1 and the two optional
  // outputs untouched.
  if (strlen(text) < 3) return;

  const bool timeOnly = text[0] == 'T' || text[2] == ':';
  const char* p = text;  // just after the last field read
  const char* next = nullptr;
  int value = 0;
  // Once false it stays false, so no later field is filled from text that belongs to an earlier
  // one.
  bool complete = true;

  if (!timeOnly) {
    if ((next = iso8601_next_field(p, 4, &value))) {
      time->tm_year = value - 1900;
      p = next;
    } else {
      complete = false;
    }
    if (complete && (next = iso8601_next_field(p, 2, &value))) {
      time->tm_mon = value - 1;
      p = next;
    } else {
      complete = false;
    }
    if (complete && (next = iso8601_next_field(p, 2, &value))) {
      time->tm_mday = value;
      p = next;
    } else {
      complete = false;
    }
  }
  int* timeFields[] = {&time->tm_hour, &time->tm_min, &time->tm_sec};
  for (int* field : timeFields) {
    if (complete && (next = iso8601_next_field(p, 2, &value))) {
      *field = value;
      p = next;
    } else {
      complete = false;
    }
  }

  if (complete) {  // the seconds were read
    int usec = 0;
    // A '.' without a digit after it is not consumed, so p stays on it and a 'Z' behind it is not
    // seen.
    if (p[0] == '.' && p[1] >= '0' && p[1] <= '9') {
      ++p;
      static const int kScale[] = {0, 100000, 10000, 1000, 100, 10, 1};
      int digits = 0;
      // Digits past the sixth are still stepped over, so that p reaches a following 'Z'.
      for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits < 6) usec = usec * 10 + (*p - '0');
      }
      // Scales to microseconds by digit count: ".25" reads as 25 with two digits, times 10000
      // gives 250000.
      usec *= kScale[digits < 6 ? digits : 6];
    }
    if (microseconds) *microseconds = usec;
  }
  if (isUtc) *isUtc = *p == 'Z' || *p == 'z';
}

char* iso8601_format(char* buffer, const struct tm* time, bool extended, int kind, bool utc,
                     int fraction, int fractionDigits) {
  int year = 0, month = 1, day = 1;
  // The date fields are not read for a time alone, so they may be unset then.
  if (kind != ISO8601_TIME) {
    year = clamp(time->tm_year + 1900LL, 0, 9999);
    month = time->tm_mon < 0 ? 1 : clamp(time->tm_mon + 1LL, 1, 12);
    day = clamp(time->tm_mday, 1, 31);
  }
  char seconds[16] = "";
  int hour = 0, minute = 0;
  if (kind != ISO8601_DATE) {
    hour = clamp(time->tm_hour, 0, 24);
    minute = clamp(time->tm_min, 0, 60);
    const int second = clamp(time->tm_sec, 0, 60);
    // A negative fraction would widen the text past the buffer: read it as 0.
    if (fraction < 0) fraction = 0;
    const char* format = "%02d";
    // A larger fraction would take more than six digits and overrun the longest text the buffer
    // allows for.
    if (fraction < 1000000) {
      switch (fractionDigits) {
        case 1: format = "%02d.%01d"; break;
        case 2: format = "%02d.%02d"; break;
        case 3: format = "%02d.%03d"; break;
        case 6: format = "%02d.%06d"; break;
        default: break;
      }
    }
    // One byte is held back so that the 'Z' added below fits. The plain "%02d" format ignores the
    // extra fraction argument.
    const int n = snprintf(seconds, sizeof seconds - 1, format, second, fraction);
    if (utc && n >= 0) strcat(seconds, "Z");
  }

  if (kind == ISO8601_DATE) {
    snprintf(buffer, ISO8601_BUFFER_SIZE, extended ? "%04d-%02d-%02d" : "%04d%02d%02d", year, month,
             day);
  } else if (kind == ISO8601_TIME) {
    // The basic form starts with 'T' because it has no ':' in third place by which iso8601_parse
    // could tell it is a time.
    snprintf(buffer, ISO8601_BUFFER_SIZE, extended ? "%02d:%02d:%s" : "T%02d%02d%s", hour, minute,
             seconds);
  } else {
    snprintf(buffer, ISO8601_BUFFER_SIZE,
             extended ? "%04d-%02d-%02dT%02d:%02d:%s" : "%04d%02d%02dT%02d%02d%s", year, month, day,
             hour, minute, seconds);
  }
  return buffer;
}

}  // namespace quarlo
