// Level lists for histograms, from configuration texts: sizes ("1K, 2MB 3")
// and times ("30s, 5min, 2h 1d"). Items are separated by blanks or a comma.
//
// Sizes take the upper-case units K, M, G and T (powers of 1024), each with
// an optional B or b, or a B or b alone; times take S/SE/SEC, M/MI/MIN,
// H/HR and D/DA/DAY in either case. A number without a unit counts as bytes
// or seconds.
#pragma once

#include <cstdint>

namespace quarlo {

// Reads the list into values (at most capacity of them) and returns the
// number of items, which may exceed capacity. A null or empty text gives 0.
// An item that does not start with a digit, or whose number (times its unit)
// does not fit in 64 bits, ends the process with "Invalid input to
// ParseSizes at offset %d in '%s'" (ParseTimes for times).
int32_t ParseSizes(const char* text, int64_t* values, int32_t capacity);
int32_t ParseTimes(const char* text, int64_t* values, int32_t capacity);

}  // namespace quarlo
