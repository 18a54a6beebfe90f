/*
 * Checks the pseudo-random generator and the helpers built on it for seeds, fractions and period
 * jitter. Fixed seeds make the range tests repeat the same draws on each run.
 */
#include "quarlo_utils/random/random_numbers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace quarlo {
namespace {

TEST(RandomNumbers, GeneratorFollowsTheSrandContract) {
  // x = x * 214013 + 2531011 from 1: the first three values.
  quarlo_srand(1);
  // From seed 1 the state becomes 1 * 214013 + 2531011 = 2745024, and dividing by 65536 gives 41.
  EXPECT_EQ(quarlo_rand(), 41);
  EXPECT_EQ(quarlo_rand(), 18467);
  EXPECT_EQ(quarlo_rand(), 6334);
}

TEST(RandomNumbers, FirstUseSeedsWithTheProcessId) {
  const int first = random_int();
  quarlo_srand(static_cast<unsigned>(getpid()));
  EXPECT_EQ(first, quarlo_rand());
}

TEST(RandomNumbers, SeedZeroMeansTheTime) {
  // Reading the clock before and after allows for a second that ticks over in between.
  const time_t before = std::time(nullptr);
  const int seed = seed_random(0);
  EXPECT_GE(seed, static_cast<int>(before));
  EXPECT_LE(seed, static_cast<int>(std::time(nullptr)));
  EXPECT_EQ(seed_random(77), 77);
}

TEST(RandomNumbers, FractionsStayBelowOne) {
  seed_random(4242);
  float highest = 0;
  for (int i = 0; i < 1000000; ++i) {
    const float f = random_fraction();
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    if (f > highest) highest = f;
  }
  EXPECT_GT(highest, 0.999f);  // the whole range is reached
  for (int i = 0; i < 100000; ++i) {
    const double d = random_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

// The jitter reaches 5 either way for 100, 2 for 5 and 1 for 20, and is 0 for periods of 1 or
// less. Enough draws are made that both limits must turn up.
TEST(RandomNumbers, PeriodJitterBounds) {
  seed_random(99);
  struct Case {
    int period, low, high;
  };
  const Case cases[] = {{100, -5, 5}, {5, -2, 2}, {1, 0, 0}, {0, 0, 0}, {-10, 0, 0}, {20, -1, 1}};
  for (const Case& c : cases) {
    int seen_low = 1 << 30, seen_high = -(1 << 30);
    for (int i = 0; i < 20000; ++i) {
      const int j = random_period_jitter(c.period);
      ASSERT_GE(j, c.low) << c.period;
      ASSERT_LE(j, c.high) << c.period;
      seen_low = std::min(seen_low, j);
      seen_high = std::max(seen_high, j);
    }
    EXPECT_EQ(seen_low, c.low) << c.period;
    EXPECT_EQ(seen_high, c.high) << c.period;
  }
}

}  // namespace
}  // namespace quarlo
