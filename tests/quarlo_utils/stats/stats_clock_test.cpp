/*
 * Checks how many whole quanta the statistics clock reports as time moves on. The caller keeps the
 * state between calls, and the first call only starts it, so later results depend on the calls
 * before them.
 */
#include "quarlo_utils/stats/stats_clock.h"

#include <gtest/gtest.h>

#include "quarlo_platform/clock/clock.h"

namespace {

using quarlo::advance_stats_clock;
using quarlo::stats_clock_state;

TEST(StatsClockTest, QuantaPassAndTheNextQuantumStarts) {
  constexpr int64_t t = 1700000000;
  stats_clock_state clock;
  EXPECT_EQ(advance_stats_clock(t, 1200, 60, t - 10, clock), 0);
  EXPECT_EQ(clock.lifetime, 0);  // not written by the first call
  EXPECT_EQ(advance_stats_clock(t + 59, 1200, 60, t - 10, clock), 0);
  EXPECT_EQ(clock.recent_lifetime, 59);
  // 150 s hold two quanta of 60; the tick moves to t + 120 and the other 30 s count toward the
  // next one, which is complete at t + 180.
  EXPECT_EQ(advance_stats_clock(t + 150, 1200, 60, t - 10, clock), 2);
  EXPECT_EQ(clock.recent_tick, t + 120);
  EXPECT_EQ(clock.lifetime, 160);
  EXPECT_EQ(advance_stats_clock(t + 150, 1200, 60, t - 10, clock), 0);  // same second
  EXPECT_EQ(advance_stats_clock(t + 180, 1200, 60, t - 10, clock), 1);
  // 4820 s since the tick at t + 180 give 4820 / 60 = 80 whole quanta.
  EXPECT_EQ(advance_stats_clock(t + 5000, 1200, 60, t - 10, clock), 80);
  EXPECT_EQ(clock.recent_lifetime, 1200);  // never more than the window
}

TEST(StatsClockTest, QuantumBelowOneCountsAsOneSecond) {
  for (int32_t quantum : {0, -5}) {
    stats_clock_state clock;
    advance_stats_clock(100, 60, quantum, 100, clock);
    EXPECT_EQ(advance_stats_clock(103, 60, quantum, 100, clock), 3);
  }
}

TEST(StatsClockTest, NowZeroReadsTheWallClock) {
  stats_clock_state clock;
  const int64_t before = quarlo_platform::wall_clock_seconds();
  advance_stats_clock(0, 60, 1, 0, clock);
  EXPECT_GE(clock.last_update, before);
  EXPECT_LE(clock.last_update, quarlo_platform::wall_clock_seconds());
}

}  // namespace
