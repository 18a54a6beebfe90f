#include "quarlo_platform/clock.h"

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

}  // namespace
