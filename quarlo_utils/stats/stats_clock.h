// The statistics clock: tells how many quanta of the recent window have
// passed since it was last asked, so the pool can advance every probe by
// that many slots.
#pragma once

#include <cstdint>

namespace quarlo {

// What the caller keeps between calls; all 0 at first.
struct stats_clock_state {
  int64_t last_update = 0;      // when the clock was last asked
  int64_t recent_tick = 0;      // when the current quantum began
  int32_t recent_lifetime = 0;  // seconds the recent window covers, up to the window
  int64_t lifetime = 0;         // out: seconds since the start time
};

// The number of whole quanta since the current quantum began (0 when none,
// and 0 on the first call, which only starts the clock). now 0 reads the
// wall clock; a quantum below 1 second counts as 1.
int32_t advance_stats_clock(int64_t now, int32_t window_seconds, int32_t quantum_seconds,
                            int64_t start_time, stats_clock_state& state);

}  // namespace quarlo
