#include "quarlo_platform/clock/clock.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(PlatformClock, WallClockAgreesWithTimeAndKeepsMicrosecondsInRange) {
  const time_t before = time(nullptr);
  const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
  const time_t after = time(nullptr);
  // time() may read a coarse clock that lags the precise one by a tick, so
  // the precise reading may already stand in the next second.
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after + 1);
  EXPECT_GE(now.microseconds, 0);
  EXPECT_LT(now.microseconds, 1000000);
}

TEST(PlatformClock, MonotonicClockNeverGoesBack) {
  int64_t last = quarlo_platform::monotonic_nanoseconds();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = quarlo_platform::monotonic_nanoseconds();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST(PlatformClock, SettableWallClockFixesShiftsAndResets) {
  const int64_t host = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(std::abs(quarlo_platform::wall_clock_seconds() - host), 2);

  quarlo_platform::fix_wall_clock(1000);
  EXPECT_EQ(quarlo_platform::wall_clock_seconds(), 1000);
  quarlo_platform::shift_wall_clock(25);
  quarlo_platform::shift_wall_clock(-5);
  EXPECT_EQ(quarlo_platform::wall_clock_seconds(), 1020);
  quarlo_platform::fix_wall_clock(2000);  // a new fix forgets the shift
  EXPECT_EQ(quarlo_platform::wall_clock_seconds(), 2000);

  quarlo_platform::reset_wall_clock();
  quarlo_platform::shift_wall_clock(3600);  // a shift also moves the host's clock
  EXPECT_LE(std::abs(quarlo_platform::wall_clock_seconds() - host - 3600), 2);
  quarlo_platform::reset_wall_clock();
  EXPECT_LE(std::abs(quarlo_platform::wall_clock_seconds() - static_cast<int64_t>(time(nullptr))),
            1);
}

}  // namespace
