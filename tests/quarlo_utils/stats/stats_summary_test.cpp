/*
 * Checks the summary of a sample series, which keeps count, sum, sum of squares and extremes and
 * derives average, variance and deviation from them. Samples go in singly or by merging another
 * summary. Further tests publish a summary in numbered forms, which choose the attribute names and
 * figures written.
 */
#include "quarlo_utils/stats/stats_summary.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "tests/quarlo_utils/stats/published_attrs.h"

namespace {

using quarlo::stats_summary;

stats_summary of(std::initializer_list<double> samples) {
  stats_summary s;
  for (double x : samples) s.add(x);
  return s;
}

TEST(StatsSummaryTest, StatisticsOfFewSamples) {
  const stats_summary none;
  EXPECT_EQ(none.average(), 0);  // the sum, with no samples
  const stats_summary one = of({2.5});
  EXPECT_EQ(one.std_dev(), 2.5);  // the sample, not 0
  EXPECT_EQ(one.variance(), 2.5);
  // 0.1 is inexact in binary, so a variance worked out from sums can fall just below 0, and its
  // square root would be NaN.
  const stats_summary same = of({0.1, 0.1, 0.1});
  EXPECT_EQ(same.std_dev(), 0);  // rounding must not give NaN
  // The sum is 10 and the squares add up to 30, so the variance is (30 - 10 * 10 / 4) / 3 = 5/3,
  // with count - 1 as the divisor.
  const stats_summary spread = of({1, 2, 3, 4});
  EXPECT_DOUBLE_EQ(spread.average(), 2.5);
  EXPECT_DOUBLE_EQ(spread.variance(), 5.0 / 3.0);
}

TEST(StatsSummaryTest, MergeWidensAndIgnoresEmpty) {
  stats_summary s = of({2, 4});
  s.merge(stats_summary());
  EXPECT_EQ(s, of({2, 4}));
  s.merge(of({-1, 10}));
  EXPECT_EQ(s, of({2, 4, -1, 10}));
}

TEST(StatsSummaryTest, DebugRendering) {
  EXPECT_EQ(of({1, 3}).debug_text(), "2 M:3 m:1 S:4 s2:10");
  // With no samples the maximum starts at the lowest double and the minimum at the highest, so a
  // first sample becomes both.
  EXPECT_EQ(stats_summary().debug_text(), "0 M:-1.79769e+308 m:1.79769e+308 S:0 s2:0");
}

struct FormCase {
  const char* label;
  stats_summary summary;
  int32_t form;
  bool nonzero;
  const char* expected;
};

TEST(StatsSummaryTest, PublishedForms) {
  const stats_summary two = of({1, 3});
  const stats_summary empty;
  // Form 4 writes the sum cut to an integer, 3.75 to 3. Form 12 puts the count under the bare name
  // and the sum under Runtime. With nonzero set, an empty summary is reduced to its average in
  // form 8 and to its count in form 16. Form 20 writes nothing.
  const FormCase cases[] = {
      {"form 0", two, 0, false,
       "XAvg=real:2\nXCount=int:2\nXMax=real:3\nXMin=real:1\nXStd=real:1.4142135623730951\n"
       "XSum=real:4\n"},
      {"form 0 empty", empty, 0, true, "XCount=int:0\nXSum=real:0\n"},
      {"form 4", of({1.75, 2}), 4, false, "X=int:3\n"},
      {"form 8", two, 8, false, "X=real:2\nXMax=real:3\nXMin=real:1\n"},
      {"form 8 empty", empty, 8, false, "X=real:0\nXMax=real:0\nXMin=real:0\n"},
      {"form 8 empty nonzero", empty, 8, true, "X=real:0\n"},
      {"form 12", two, 12, true, "X=int:2\nXRuntime=real:4\n"},
      {"form 16", two, 16, false, "XAvg=real:2\nXCount=int:2\nXMax=real:3\nXMin=real:1\n"},
      {"form 16 empty", empty, 16, true, "XCount=int:0\n"},
      {"form 20", two, 20, false, ""},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.label);
    jovalin::Jovalin record;
    quarlo::publish_summary_form(record, "X", c.summary, c.form, c.nonzero);
    EXPECT_EQ(statstest::published(record), c.expected);
  }
}

// Converting NaN or a double outside the 64-bit range to an integer is undefined in C++, so form 4
// has to handle these sums before it converts.
TEST(StatsSummaryTest, Form4SaturatesAndTakesNaNAsZero) {
  const struct {
    double sum;
    const char* expected;
  } cases[] = {
      {1e300, "X=int:9223372036854775807\n"},
      {-1e300, "X=int:-9223372036854775808\n"},
      {std::numeric_limits<double>::quiet_NaN(), "X=int:0\n"},
  };
  for (const auto& c : cases) {
    stats_summary s;
    s.count = 1;
    s.sum = c.sum;
    jovalin::Jovalin record;
    quarlo::publish_summary_form(record, "X", s, 4, false);
    EXPECT_EQ(statstest::published(record), c.expected);
  }
}

TEST(StatsSummaryTest, PublishingReplacesEarlierAttributes) {
  jovalin::Jovalin record;
  // A string under one of the names shows that the old value is replaced even when its type
  // differs.
  record.InsertString("XSum", "old");
  quarlo::publish_summary(record, "X", of({5}));
  EXPECT_EQ(statstest::published(record),
            "XAvg=real:5\nXCount=int:1\nXMax=real:5\nXMin=real:5\nXStd=real:5\nXSum=real:5\n");
}

}  // namespace
