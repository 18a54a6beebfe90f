// Switching the process's local time zone for tests of local-time texts.
#pragma once

#include <cstdlib>
#include <ctime>

namespace quarlo_test {

// Central European time with daylight saving, independent of installed zone data.
inline constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

inline void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace quarlo_test
