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
