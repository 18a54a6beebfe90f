/*
 * Reads the host's real-time and monotonic clocks and reloads the time zone.
 */
#include "quarlo_platform/clock.h"

#include <ctime>

namespace quarlo_platform {

WallTime precise_wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The division truncates: 1999 nanoseconds give 1 microsecond, and 999999999 give 999999.
  return WallTime{static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec / 1000)};
}

int64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace quarlo_platform

namespace quarlo_platform {

void refresh_time_zone() { tzset(); }

}  // namespace quarlo_platform
