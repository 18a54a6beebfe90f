/*
 * Splits one reading of the clock, so seconds and microseconds belong to the same instant.
 */
#include "quarlo_utils/time/unix_time.h"

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

int64_t unix_time_usec(int& microseconds) {
  const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
  microseconds = now.microseconds;
  return now.seconds;
}

}  // namespace quarlo
