/*
 * Checks how histograms sort samples into buckets, combine with one another, and serve as the
 * value of a windowed probe. Plain histograms come first: counting, late adoption of a level
 * table, merge and assignment, and the mismatches that end the process. The windowed probe then
 * feeds samples to a running total and to a ring of slots, from which its recent histogram is
 * merged when needed. Results are compared as text.
 */
#include "quarlo_utils/stats/stats_histogram.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/stats_windowed_histogram.h"
#include "tests/quarlo_utils/stats/published_attrs.h"
#include "tests/support/death_text.h"

namespace {

using namespace quarlo;
using statstest::published;

// Histograms keep a pointer to this table instead of a copy, so it has to outlive them, and a
// merge accepts two histograms with levels only when both point at the same array.
const int32_t kTens[] = {10, 100};

TEST(StatsHistogramTest, SamplesFallBelowTheFirstLevelNotBelow) {
  stats_histogram<int32_t> histogram(kTens, 2);
  // A sample equal to a level belongs to the bucket above it: 5 goes to bucket 0, 10 and 99 to
  // bucket 1, 100 and 1000 to bucket 2. Two levels therefore make three counters.
  for (int32_t x : {5, 10, 99, 100, 1000}) EXPECT_EQ(histogram.add(x), x);
  EXPECT_EQ(histogram.counts_text(), "1, 2, 2");

  const double levels[] = {1, 10};
  stats_histogram<double> reals(levels, 2);
  for (double x : {0.5, 9.99, 10.0, 10.0, std::nan("")}) reals.add(x);
  EXPECT_EQ(reals.counts_text(), "2, 1, 2");  // NaN in bucket 0

  histogram.clear();
  EXPECT_EQ(histogram.counts_text(), "0, 0, 0");
  EXPECT_EQ(histogram.levels, kTens);
}

TEST(StatsHistogramTest, WithoutLevelsNothingIsCounted) {
  stats_histogram<int64_t> histogram;
  histogram.add(5);
  EXPECT_FALSE(histogram.has_levels());
  EXPECT_EQ(histogram.counts_text(), "");
  // A null table or a zero count is refused and leaves the histogram without levels, so a valid
  // table can still be adopted afterwards. The 5 added earlier stays uncounted, which is why the
  // final text shows one sample, not two.
  EXPECT_FALSE(histogram.adopt_levels(nullptr, 2));
  const int64_t levels[] = {1};
  EXPECT_FALSE(histogram.adopt_levels(levels, 0));
  EXPECT_TRUE(histogram.adopt_levels(levels, 1));
  EXPECT_FALSE(histogram.adopt_levels(levels, 1));  // only once
  histogram.add(5);
  EXPECT_EQ(histogram.counts_text(), "0, 1");
}

TEST(StatsHistogramTest, MergeAndAssign) {
  stats_histogram<int32_t> a(kTens, 2), b(kTens, 2), fresh;
  a.add(1);
  b.add(50);
  b.add(500);
  a.merge(b);
  EXPECT_EQ(a.counts_text(), "1, 1, 1");
  fresh.merge(b);  // takes b's table first
  EXPECT_EQ(fresh.levels, kTens);
  EXPECT_EQ(fresh.counts_text(), "0, 1, 1");
  a.merge(stats_histogram<int32_t>());  // nothing to add
  EXPECT_EQ(a.counts_text(), "1, 1, 1");

  // The same numbers at another address: assignment compares the level values and keeps the
  // target's own table, while merge insists on the same pointer.
  const int32_t equal_copy[] = {10, 100};
  stats_histogram<int32_t> other_table(equal_copy, 2);
  other_table = a;  // equal levels in another table: assignment is fine
  EXPECT_EQ(other_table.counts_text(), "1, 1, 1");
  EXPECT_EQ(other_table.levels, equal_copy);
  other_table = stats_histogram<int32_t>();  // from no levels: counters zeroed
  EXPECT_EQ(other_table.counts_text(), "0, 0, 0");
  const stats_histogram<int32_t> copy(a);
  a.add(1);
  EXPECT_EQ(copy.counts_text(), "1, 1, 1");  // copies own their counters
}

TEST(StatsHistogramDeathTest, MismatchedHistogramsAreFatal) {
  const int32_t equal_copy[] = {10, 100};
  const int32_t other_levels[] = {10, 200};
  const int32_t three[] = {1, 2, 3};
  EXPECT_EXIT(
      {
        stats_histogram<int32_t> a(kTens, 2);
        stats_histogram<int32_t> b(equal_copy, 2);
        a.merge(b);
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Histogram level pointers are not the same."));
  // Size and pointer both differ here, yet the message is the one about size, so merge has to
  // compare sizes first.
  EXPECT_EXIT(
      {
        stats_histogram<int32_t> a(kTens, 2);
        stats_histogram<int32_t> b(three, 3);
        a.merge(b);
      },
      testing::ExitedWithCode(4), "attempt to add histogram of 3 items to histogram of 2 items");
  EXPECT_EXIT(
      {
        stats_histogram<int32_t> a(kTens, 2);
        stats_histogram<int32_t> b(three, 3);
        a = b;
      },
      testing::ExitedWithCode(4), "Tried to assign different sized histograms");
  EXPECT_EXIT(
      {
        stats_histogram<int32_t> a(kTens, 2);
        stats_histogram<int32_t> b(other_levels, 2);
        a = b;
      },
      testing::ExitedWithCode(4), "Tried to assign different levels of histograms");
}

TEST(StatsHistogramDeathTest, LevelListsAreNotPrinted) {
  std::string text;
  EXPECT_EXIT(stats_histogram<int64_t>::PrintSizes(text, nullptr, 0), testing::ExitedWithCode(4),
              "stats_histogram::PrintSizes not implemented");
  EXPECT_EXIT(stats_histogram<int64_t>::PrintTimes(text, nullptr, 0), testing::ExitedWithCode(4),
              "stats_histogram::PrintTimes not implemented");
}

TEST(StatsWindowedHistogramTest, RecentIsTheMergeOfTheWindow) {
  stats_windowed<stats_histogram<int32_t>> probe(kTens, 2);
  EXPECT_EQ(probe.probe_kind, PROBE_KIND_WINDOWED_HISTOGRAM_INT32);
  // With two slots, 1 and 50 are both recent after one advance; the next advance drops the slot
  // with the 1. The recent histogram is stale until rebuild_recent merges the slots, hence the
  // call before each check of it.
  probe.set_window_size(2);
  probe.add(1);
  probe.advance_slots(1);
  probe.add(50);
  probe.rebuild_recent();
  EXPECT_EQ(probe.recent.counts_text(), "1, 1, 0");
  probe.advance_slots(1);
  probe.add(500);
  probe.rebuild_recent();
  EXPECT_EQ(probe.recent.counts_text(), "0, 1, 1");
  EXPECT_EQ(probe.value.counts_text(), "1, 1, 1");

  probe.set_window_size(1);  // keeps the newest slot
  probe.rebuild_recent();
  EXPECT_EQ(probe.recent.counts_text(), "0, 0, 1");
  probe.advance_slots(1000000);  // a long pause costs one turn of the ring
  probe.rebuild_recent();
  EXPECT_EQ(probe.recent.counts_text(), "0, 0, 0");
  probe.add(5);
  probe.clear_recent();
  EXPECT_EQ(probe.value.counts_text(), "2, 1, 1");
  probe.clear();
  EXPECT_EQ(probe.value.counts_text(), "0, 0, 0");
  EXPECT_EQ(probe.value.levels, kTens);
}

TEST(StatsWindowedHistogramTest, PublishesCounterTexts) {
  stats_windowed<stats_histogram<int64_t>> probe;
  jovalin::Jovalin record;
  probe.publish(record, "Sizes", PUB_NONZERO);
  EXPECT_EQ(published(record), "");  // no levels yet
  const int64_t levels[] = {1024};
  probe.value.adopt_levels(levels, 1);
  probe.set_window_size(3);
  probe.add(10);
  probe.add(4096);
  probe.publish(record, "Sizes", 0);
  EXPECT_EQ(published(record), "RecentSizes=string:1, 1\nSizes=string:1, 1\n");
  // The undecorated publication below writes under Sizes alone, so RecentSizes from the first one
  // would otherwise remain in the record.
  record.RemoveAll();
  probe.advance_slots(1);
  probe.add(1);
  probe.publish(record, "Sizes", PUB_VALUE | PUB_RECENT);  // recent over the value
  EXPECT_EQ(published(record), "Sizes=string:2, 1\n");
  probe.unpublish(record, "Sizes");
  EXPECT_EQ(published(record), "");
}

TEST(StatsWindowedHistogramTest, RecentIsRebuiltOncePerChange) {
  stats_windowed<stats_histogram<int32_t>> probe(kTens, 2);
  probe.set_window_size(3);
  probe.add(5);
  EXPECT_TRUE(probe.recent_dirty);
  jovalin::Jovalin record;
  probe.publish(record, "H", PUB_RECENT);
  EXPECT_FALSE(probe.recent_dirty);
  EXPECT_EQ(published(record), "H=string:1, 0, 0\n");
  // A second publication without samples reads recent as it stands: a
  // counter changed behind the probe's back shows that nothing was rebuilt.
  probe.recent.counts[2] = 9;
  probe.publish(record, "H", PUB_RECENT);
  EXPECT_EQ(published(record), "H=string:1, 0, 9\n");
  // The new sample marks recent as dirty, so publishing merges the slots again: the planted 9 is
  // lost and the two 5s give 2, 0, 0.
  probe.add(5);
  probe.publish(record, "H", PUB_RECENT);
  EXPECT_EQ(published(record), "H=string:2, 0, 0\n");
}

TEST(StatsWindowedHistogramTest, DebugText) {
  const int32_t levels[] = {1, 10};
  stats_windowed<stats_histogram<int32_t>> probe(levels, 2);
  jovalin::Jovalin record;
  probe.publish(record, "H", PUB_DEBUG_TEXT | PUB_DECORATE);
  EXPECT_EQ(published(record), "HDebug=string:(0, 0, 0) (0, 0, 0) {h:0 c:0 m:0 a:0}\n");
  probe.set_window_size(3);
  probe.add(0);
  probe.advance_slots(1);
  // Calling debug_text directly does not rebuild recent, so the second group still shows zeros
  // although the sample was counted. A slot that has received no sample prints as empty
  // parentheses.
  EXPECT_EQ(probe.debug_text(), "(1, 0, 0) (0, 0, 0) {h:2 c:2 m:3 a:3}[() (1, 0, 0) ()]");
  probe.add(20);
  probe.set_window_size(4);  // a new 5-slot storage, newest slots kept
  record.RemoveAll();
  // PUB_RECENT makes publish rebuild recent before the text is made, so both groups read 1, 0, 1.
  // The bar separates the four slots of the window from the fifth one in storage.
  probe.publish(record, "H", PUB_RECENT | PUB_DEBUG_TEXT);  // undecorated: the text last
  EXPECT_EQ(published(record),
            "H=string:(1, 0, 1) (1, 0, 1) {h:2 c:2 m:4 a:5}[() (1, 0, 0) (0, 0, 1) ()|()]\n");
}

}  // namespace
