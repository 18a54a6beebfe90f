// The host's clocks.
//
// The wall clock is read at the best precision the host offers; callers that
// need seconds and microseconds since the Unix epoch get both at once so the
// two halves always belong to one reading.
#pragma once

#include <cstdint>

namespace quarlo_platform {

struct WallTime {
  int64_t seconds;       // since 1970-01-01 00:00:00 UTC
  int32_t microseconds;  // 0 ... 999999
};

// The current wall-clock time, precise to the microsecond where the host
// keeps it that finely.
WallTime precise_wall_clock();

// A monotonic clock in nanoseconds, for measuring intervals.
int64_t monotonic_nanoseconds();

}  // namespace quarlo_platform

namespace quarlo_platform {

// Re-reads the host's time-zone setting (the TZ variable and the zone
// database) so later local-time conversions follow a change made since.
void refresh_time_zone();

}  // namespace quarlo_platform

namespace quarlo_platform {

// The wall clock in whole seconds since the epoch, as the checks of expiry,
// age, lease and trust read it. It is the host's clock unless a test fixed
// or shifted it; nothing waits differently because of that.
int64_t wall_clock_seconds();

// For tests: the clock stands still at `seconds` until reset; a shift adds
// to what the clock answers (fixed or not); reset goes back to the host's.
void fix_wall_clock(int64_t seconds);
void shift_wall_clock(int64_t seconds);
void reset_wall_clock();

// Sleeps for whole seconds (0 returns at once), resuming after signals.
void sleep_seconds(int seconds);

}  // namespace quarlo_platform
