#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/time/timeslice.h"
#include "tests/support/log_test_helpers.h"

namespace {

using namespace quarlo;

TEST(Timeslice, FreshScheduleRunsNowThenWaitsTheDefaultDelay) {
  TimesliceSchedule s;
  const int64_t before = time(nullptr);
  s.assignDefaultDelay(60);
  EXPECT_GE(s.getStartTime().seconds, before);
  EXPECT_EQ(s.getNextStartTime(), s.getStartTime().seconds);  // run soon: delay 0
  EXPECT_EQ(s.secondsUntilNextRun(), 0);

  s.recordRun({1000, 0}, {1002, 500000});
  EXPECT_DOUBLE_EQ(s.getLastDuration(), 2.5);
  EXPECT_DOUBLE_EQ(s.getAverageDuration(), 2.5);  // the first run is the average
  EXPECT_EQ(s.getNextStartTime(), 1060);
  s.recordRun({2000, 0}, {2005, 0});
  EXPECT_DOUBLE_EQ(s.getAverageDuration(), 0.4 * 5 + 0.6 * 2.5);
}

TEST(Timeslice, FractionAndBoundsChooseTheDelay) {
  struct Case {
    double max_delay, min_delay;
    int64_t next;
  } cases[] = {{0, 0, 1200}, {120, 0, 1120}, {120, 300, 1300}};
  for (const Case& c : cases) {
    TimesliceSchedule s;
    s.assignDefaultDelay(60);
    s.assignFraction(0.1);
    s.recordRun({980, 0}, {1000, 0});  // 20 s runs: 10% allows one per 200 s
    s.recordRun({1000, 0}, {1020, 0});
    s.assignMaximumDelay(c.max_delay);
    s.assignMinimumDelay(c.min_delay);
    EXPECT_EQ(s.getNextStartTime(), c.next) << c.max_delay << " " << c.min_delay;
  }
}

TEST(Timeslice, FirstDelayOverridesEverythingBeforeTheFirstRun) {
  TimesliceSchedule s;
  s.assignDefaultDelay(10);
  s.assignMaximumDelay(2);
  s.assignFirstDelay(5);
  EXPECT_EQ(s.getNextStartTime(),
            s.getStartTime().seconds + (s.getStartTime().microseconds >= 500000 ? 6 : 5));
  s.recordRun({1000, 0}, {1001, 0});
  EXPECT_EQ(s.getNextStartTime(), 1002);  // now the maximum holds
}

TEST(Timeslice, SubSecondDelaysRoundBySquareRoot) {
  struct Case {
    double delay;
    int32_t start_us;
    int64_t next;
  } cases[] = {{0.3, 300000, 1001}, {0.3, 200000, 1000}, {0.0, 999999, 1000},
               {0.5, 1, 1001},      {0.5, 0, 1000},      {0.7, 900000, 1002}};
  for (const Case& c : cases) {
    TimesliceSchedule s;
    s.recordRun({999, 0}, {999, 0});
    s.assignDefaultDelay(c.delay);
    s.recordRun({1000, c.start_us}, {1000, c.start_us});
    EXPECT_EQ(s.getNextStartTime(), c.next) << c.delay << " " << c.start_us;
  }
}

// A schedule due now is never a second away, whenever in the second it was
// made: the collectors' avoidance of dead peers asks this of every fresh
// schedule, and a wrong answer skipped a live collector.
TEST(Timeslice, AScheduleDueNowIsDueThroughASecondBoundary) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  int checked = 0;
  while (std::chrono::steady_clock::now() < until) {
    TimesliceSchedule s;
    s.assignFraction(0.01);
    s.assignMaximumDelay(3600);
    s.assignFirstDelay(0);
    ASSERT_EQ(s.secondsUntilNextRun(), 0) << "after " << checked << " schedules";
    ++checked;
  }
}

}  // namespace
