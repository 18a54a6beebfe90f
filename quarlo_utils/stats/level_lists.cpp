/*
 * Turns a text of numbers with optional unit suffixes into 64-bit values. Both public parsers
 * share one scanning loop and differ only in the unit reader they pass to it, which moves the
 * cursor past a suffix and returns its multiplier. A malformed or oversized item ends the process,
 * so callers get no error code to check.
 */
#include "quarlo_utils/stats/level_lists.h"

#include <cctype>
#include <cstring>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

bool is_level_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Consumes c (in either case) when it is next.
bool take_char(const char*& p, char c) {
  if (upper(*p) != c) return false;
  ++p;
  return true;
}

int64_t size_unit(const char*& p) {
  int64_t factor = 1;
  switch (*p) {
    case 'K': factor = int64_t{1} << 10; break;
    case 'M': factor = int64_t{1} << 20; break;
    case 'G': factor = int64_t{1} << 30; break;
    case 'T': factor = int64_t{1} << 40; break;
    default: break;
  }
  // Any matched letter has a factor above 1, so this steps over it before the optional B: "2MB"
  // gives 2 * 1048576 = 2097152.
  if (factor != 1) ++p;
  if (*p == 'B' || *p == 'b') ++p;
  return factor;
}

int64_t time_unit(const char*& p) {
  if (take_char(p, 'S')) {
    if (take_char(p, 'E')) take_char(p, 'C');
    return 1;
  }
  if (take_char(p, 'M')) {
    if (take_char(p, 'I')) take_char(p, 'N');
    return 60;
  }
  if (take_char(p, 'H')) {
    take_char(p, 'R');
    return 3600;
  }
  if (take_char(p, 'D')) {
    if (take_char(p, 'A')) take_char(p, 'Y');
    return 86400;
  }
  return 1;
}

[[noreturn]] void bad_item(const char* parser, const char* text, const char* at) {
  EXCEPT("Invalid input to %s at offset %d in '%s'", parser, static_cast<int>(at - text), text);
}

int32_t parse_levels(const char* parser, int64_t (*unit)(const char*&), const char* text,
                     int64_t* values, int32_t capacity) {
  if (text == nullptr) return 0;
  int32_t items = 0;
  const char* p = text;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return items;
    if (!is_level_digit(*p)) bad_item(parser, text, p);
    const char* item = p;
    int64_t number = 0;
    for (; is_level_digit(*p); ++p) {
      const int digit = *p - '0';
      // Tested before multiplying, so the signed arithmetic cannot overflow: 9223372036854775807
      // passes, while a last digit of 8 is refused.
      if (number > (INT64_MAX - digit) / 10) bad_item(parser, text, item);
      number = number * 10 + digit;
    }
    while (is_blank(*p)) ++p;
    const int64_t factor = unit(p);
    if (number > INT64_MAX / factor) bad_item(parser, text, item);
    while (is_blank(*p)) ++p;
    // One comma at most is taken, so "1,,2" fails the digit test on the next round, while a
    // trailing comma just ends the list.
    if (*p == ',') ++p;
    // Items past capacity are still checked and counted, so a call with null values can measure
    // the list first.
    if (values != nullptr && items < capacity) values[items] = number * factor;
    ++items;
  }
}

}  // namespace

int32_t ParseSizes(const char* text, int64_t* values, int32_t capacity) {
  return parse_levels("ParseSizes", size_unit, text, values, capacity);
}

int32_t ParseTimes(const char* text, int64_t* values, int32_t capacity) {
  return parse_levels("ParseTimes", time_unit, text, values, capacity);
}

}  // namespace quarlo
