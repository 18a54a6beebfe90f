/*
 * Converts elapsed seconds into whole quanta, keeping the unfinished part in the caller's state
 * between calls.
 */
#include "quarlo_utils/stats/stats_clock.h"

#include <algorithm>
#include <climits>

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

int32_t advance_stats_clock(int64_t now, int32_t window_seconds, int32_t quantum_seconds,
                            int64_t start_time, stats_clock_state& state) {
  if (now == 0) now = quarlo_platform::wall_clock_seconds();
  if (state.last_update == 0) {
    state.last_update = state.recent_tick = now;
    state.recent_lifetime = 0;
    return 0;
  }
  const int64_t quantum = std::max<int64_t>(quantum_seconds, 1);
  int64_t quanta = 0;
  if (now != state.last_update) {
    const int64_t delta = now - state.recent_tick;
    if (delta >= quantum) {
      quanta = delta / quantum;
      // Carries the remainder forward: with quantum 60 and delta 130, quanta is 2 and the tick
      // becomes now - 10.
      state.recent_tick = now - delta % quantum;
    }
    const int64_t covered = int64_t{state.recent_lifetime} + (now - state.last_update);
    // The clamp keeps coverage from going negative when the time steps backwards, and from
    // exceeding the window.
    state.recent_lifetime =
        static_cast<int32_t>(std::clamp<int64_t>(covered, 0, std::max(window_seconds, 0)));
    state.last_update = now;
  }
  state.lifetime = now - start_time;
  return static_cast<int32_t>(std::min<int64_t>(quanta, INT32_MAX));
}

}  // namespace quarlo
