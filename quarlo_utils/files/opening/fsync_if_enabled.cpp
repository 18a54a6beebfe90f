/*
 * Flushes a descriptor when the switch is on and adds the time taken to process-wide running
 * totals.
 */
#include "quarlo_utils/files/opening/fsync_if_enabled.h"

#include <cfloat>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"

namespace quarlo {

// The extreme starting values let the first duration replace both max and min.
FsyncStatistics fsync_statistics = {0, -DBL_MAX, DBL_MAX, 0, 0};

namespace {
bool fsync_switch = true;
}  // namespace

void set_fsync_enabled(bool enabled) { fsync_switch = enabled; }

bool fsync_enabled() { return fsync_switch; }

int fsync_if_enabled(int descriptor) {
  if (!fsync_switch) return 0;
  const int64_t begin = quarlo_platform::monotonic_nanoseconds();
  const int result = quarlo_platform::flush_to_disk(descriptor);
  // Dividing by a double keeps the fraction: 2,500,000 nanoseconds become 0.0025 seconds.
  const double seconds = (quarlo_platform::monotonic_nanoseconds() - begin) / 1e9;

  FsyncStatistics& s = fsync_statistics;
  s.count += 1;
  if (seconds > s.max) s.max = seconds;
  if (seconds < s.min) s.min = seconds;
  s.sum += seconds;
  // With count and sum, this is enough to work out a variance without keeping each duration.
  s.sum_of_squares += seconds * seconds;
  return result;
}

int fsync_data_if_enabled(int descriptor) { return fsync_if_enabled(descriptor); }

}  // namespace quarlo
