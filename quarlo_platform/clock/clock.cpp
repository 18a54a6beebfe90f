/*
 * Reads the host's clocks, and lets tests replace or offset the time in whole seconds. The
 * override lives in three atomics that wall_clock_seconds combines; the precise and monotonic
 * readings and the sleep ignore it.
 */
#include "quarlo_platform/clock/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace quarlo_platform {

WallTime precise_wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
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

namespace quarlo_platform {

namespace {
// Read and set from any thread; tests set them before the code under test runs.
std::atomic<bool> wall_clock_fixed{false};
std::atomic<int64_t> wall_clock_fixed_at{0};
std::atomic<int64_t> wall_clock_shift{0};
}  // namespace

int64_t wall_clock_seconds() {
  int64_t base =
      wall_clock_fixed.load() ? wall_clock_fixed_at.load() : precise_wall_clock().seconds;
  // Fixed at 1000 and shifted by 50, the answer is 1050.
  return base + wall_clock_shift.load();
}

void fix_wall_clock(int64_t seconds) {
  wall_clock_fixed_at.store(seconds);
  wall_clock_shift.store(0);
  // The flag goes up last, so a thread that sees it change finds the new time already stored.
  wall_clock_fixed.store(true);
}

void shift_wall_clock(int64_t seconds) { wall_clock_shift.fetch_add(seconds); }

void reset_wall_clock() {
  wall_clock_fixed.store(false);
  wall_clock_shift.store(0);
}

void sleep_seconds(int seconds) {
  if (seconds <= 0) return;
  timespec remaining{seconds, 0};
  // nanosleep writes the time left into remaining, so a signal does not restart the full wait.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace quarlo_platform
