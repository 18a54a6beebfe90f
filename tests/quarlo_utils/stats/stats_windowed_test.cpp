/*
 * Exercises the windowed probe with integers, doubles and summaries. A sample goes to the lifetime
 * value, to recent and to the newest slot of a ring; advance_slots opens new slots, and what falls
 * out of the window no longer counts in recent. The tests also resize the window, clear one or
 * both totals, and publish under various flags, comparing attributes and debug text exactly.
 */
#include "quarlo_utils/stats/stats_windowed.h"

#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "tests/quarlo_utils/stats/published_attrs.h"

namespace {

using namespace quarlo;
using statstest::published;

TEST(StatsWindowedTest, RecentSumFollowsTheWindow) {
  stats_windowed<int32_t> probe(3);
  probe.add(5);
  EXPECT_EQ(probe.advance_slots(1), 0);
  probe.add(7);
  std::vector<int32_t> recent;
  for (int i = 0; i < 3; ++i) {
    probe.advance_slots(1);
    recent.push_back(probe.recent);
  }
  EXPECT_EQ(recent, (std::vector<int32_t>{12, 7, 0}));
  EXPECT_EQ(probe.value, 12);
}

TEST(StatsWindowedTest, AdvancingByTheWholeWindowEmptiesIt) {
  // A step equal to the window size and one beyond it behave alike: the window is emptied and the
  // return value is 0, although 1.5 and 2 were dropped. The lifetime value keeps both.
  for (int32_t quanta : {3, 4}) {
    stats_windowed<double> probe(3);
    probe.add(1.5);
    probe.advance_slots(1);
    probe.add(2);
    EXPECT_EQ(probe.advance_slots(quanta), 0);
    EXPECT_EQ(probe.recent, 0);
    EXPECT_EQ(probe.window.count(), 0);
    EXPECT_EQ(probe.value, 3.5);
  }
  // Without a window, recent still gathers samples until the next advance sets it to 0.
  stats_windowed<int64_t> windowless;
  windowless.add(4);
  EXPECT_EQ(windowless.recent, 4);
  windowless.advance_slots(1);
  EXPECT_EQ(windowless.recent, 0);
  EXPECT_EQ(windowless.value, 4);
}

TEST(StatsWindowedTest, SetMovesRecentByTheDifference) {
  stats_windowed<int32_t> probe(3);
  // The first set adds 10 to recent and the second adds 4 - 10 = -6, so recent holds 4, not 14.
  probe.set(10);
  probe.set(4);
  EXPECT_EQ(probe.value, 4);
  EXPECT_EQ(probe.recent, 4);
}

TEST(StatsWindowedTest, ThirtyTwoBitCountersWrap) {
  // Signed overflow is undefined in C++, so the wrap has to be made on purpose. The slot wraps to
  // INT32_MIN just as recent does, so taking it away when it leaves gives exactly 0.
  stats_windowed<int32_t> probe(2);
  probe.set(INT32_MAX);
  probe.add(1);
  EXPECT_EQ(probe.value, INT32_MIN);
  probe.advance_slots(1);
  probe.advance_slots(1);  // INT32_MIN leaves the window, recent back to 0
  EXPECT_EQ(probe.recent, 0);
  jovalin::Jovalin record;
  probe.publish(record, "N", PUB_VALUE);
  EXPECT_EQ(published(record), "N=int:-2147483648\n");
}

TEST(StatsWindowedTest, WindowResizeRecomputesRecentAndClearKeepsSize) {
  stats_windowed<int32_t> probe(3);
  // Four quanta pass through three slots, so the 1 has left by the time 8 arrives: 2 + 4 + 8 = 14.
  // Shrinking to two slots then drops the 2 and leaves 12.
  for (int v : {1, 2, 4}) {
    probe.add(v);
    probe.advance_slots(1);
  }
  probe.add(8);  // slots hold 2, 4, 8
  EXPECT_EQ(probe.recent, 14);
  probe.set_window_size(2);
  EXPECT_EQ(probe.recent, 12);
  probe.clear_recent();
  EXPECT_EQ(probe.recent, 0);
  EXPECT_EQ(probe.value, 15);
  probe.clear();
  EXPECT_EQ(probe.value, 0);
  EXPECT_EQ(probe.window.size(), 2);
}

// Value 12, recent 7: 5 and 7 in two quanta, then 5 leaves the window.
stats_windowed<int32_t> twelve_and_seven() {
  stats_windowed<int32_t> probe(3);
  probe.add(5);
  probe.advance_slots(1);
  probe.add(7);
  EXPECT_EQ(probe.advance_slots(2), 5);  // the second slot pushed overwrites the 5
  return probe;
}

// Undecorated recent and undecorated debug text both go under N itself, after the value, so the
// last one written is what remains.
TEST(StatsWindowedTest, PublishedAttributes) {
  const struct {
    const char* label;
    int32_t flags;
    const char* expected;
  } cases[] = {
      {"default", 0, "N=int:12\nRecentN=int:7\n"},
      {"value", PUB_VALUE, "N=int:12\n"},
      {"undecorated recent overwrites the value", PUB_VALUE | PUB_RECENT, "N=int:7\n"},
      {"decorated recent", PUB_RECENT | PUB_DECORATE, "RecentN=int:7\n"},
      {"nonzero with a value", PUB_VALUE | PUB_NONZERO, "N=int:12\n"},
      {"decorated debug text", PUB_VALUE | PUB_DEBUG_TEXT | PUB_DECORATE,
       "N=int:12\nNDebug=string:12 7 {h:1 c:3 m:3 a:3}[0,0,7]\n"},
      {"debug text under the name", PUB_VALUE | PUB_DEBUG_TEXT,
       "N=string:12 7 {h:1 c:3 m:3 a:3}[0,0,7]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stats_windowed<int32_t> probe = twelve_and_seven();
    jovalin::Jovalin record;
    probe.publish(record, "N", c.flags);
    EXPECT_EQ(published(record), c.expected);
  }
}

TEST(StatsWindowedTest, UnpublishRemovesValueAndRecent) {
  const stats_windowed<int32_t> probe = twelve_and_seven();
  jovalin::Jovalin record;
  record.InsertInt("Other", 1);
  probe.publish(record, "N", 0);
  probe.unpublish(record, "N");
  EXPECT_EQ(published(record), "Other=int:1\n");
}

TEST(StatsWindowedTest, NonzeroWithZeroValuePublishesNothing) {
  stats_windowed<double> probe(2);
  probe.recent = 3;  // only the value decides
  jovalin::Jovalin record;
  probe.publish(record, "N", PUB_NONZERO | PUB_VALUE | PUB_RECENT);
  EXPECT_EQ(published(record), "");
  // A total above 32 bits shows that the wide counter is published whole: 1 << 40 is
  // 1099511627776.
  stats_windowed<int64_t> big;
  big.add(int64_t{1} << 40);
  big.publish(record, "B", 0);
  EXPECT_EQ(published(record), "B=int:1099511627776\nRecentB=int:1099511627776\n");
}

TEST(StatsWindowedTest, DebugTextByteForByte) {
  stats_windowed<int32_t> probe(3);
  probe.add(4);
  probe.advance_slots(3);  // the window empties, its storage stays
  probe.add(1);
  probe.set_window_size(1);  // new 5-slot storage, the 1 at index 0
  probe.set_window_size(3);  // same storage
  probe.advance_slots(1);
  probe.add(2);
  // The value is 4 + 1 + 2 = 7 and recent is 1 + 2 = 3, the 4 having left with the emptied window.
  // The bar stands after the three slots of the window; the two behind it are spare storage.
  EXPECT_EQ(probe.debug_text(), "7 3 {h:1 c:2 m:3 a:5}[1,2,0|0,0]");

  stats_windowed<int32_t> windowless;
  EXPECT_EQ(windowless.debug_text(), "0 0 {h:0 c:0 m:0 a:0}");
}

TEST(StatsWindowedTest, SummaryDebugText) {
  stats_windowed<stats_summary> probe(2);
  stats_summary one;
  one.add(3);
  probe.add(one);
  EXPECT_EQ(probe.debug_text(),
            "(1 M:3 m:3 S:3 s2:9) (1 M:3 m:3 S:3 s2:9) {h:1 c:1 m:2 a:2}"
            "[0 M:-1.79769e+308 m:1.79769e+308 S:0 s2:0,1 M:3 m:3 S:3 s2:9]");
}

stats_windowed<stats_summary> summary_probe() {
  stats_windowed<stats_summary> probe(3);
  stats_summary s;
  s.add(2);
  probe.add(s);
  probe.advance_slots(1);
  // Without this clear, s would still hold the 2 and the probe would count it twice.
  s.clear();
  s.add(4);
  probe.add(s);
  probe.advance_slots(3);  // both quanta have left the window
  return probe;
}

// A minimum or maximum cannot be subtracted again, so recent has to be merged from the slots that
// remain. The 6 enters an emptied window, and the earlier 2 and 4 must not show in it.
TEST(StatsWindowedTest, SummaryWindowMergesItsSlots) {
  stats_windowed<stats_summary> probe = summary_probe();
  EXPECT_EQ(probe.value.count, 2);
  EXPECT_EQ(probe.recent.count, 0);
  stats_summary s;
  s.add(6);
  probe.add(s);
  probe.advance_slots(1);
  EXPECT_EQ(probe.recent.count, 1);
  EXPECT_EQ(probe.recent.max, 6);
}

TEST(StatsWindowedTest, SummaryPublishingInBothBranches) {
  stats_windowed<stats_summary> probe(3);
  stats_summary s;
  s.add(2);
  probe.add(s);
  probe.advance_slots(1);
  s.clear();
  s.add(4);
  probe.add(s);  // value: 2 and 4; recent: 2 and 4
  // The low bits pick the summary form, and the level bits change what is written: level 2 gives
  // form 0 of the value without recent, and level 1 with no value flag gives nothing. The average
  // is (2 + 4) / 2 = 3.
  const struct {
    const char* label;
    int32_t flags;
    const char* expected;
  } cases[] = {
      {"averages by default", 0, "N=real:3\nRecentN=real:3\n"},
      {"undecorated average", PUB_VALUE | PUB_RECENT, "N=real:3\n"},
      {"form 12", PUB_RECENT | PUB_DECORATE | 12,
       "N=int:2\nNRuntime=real:6\nRecentN=int:2\nRecentNRuntime=real:6\n"},
      {"level 2 publishes form 0 without recent", 0x20000,
       "NAvg=real:3\nNCount=int:2\nNMax=real:4\nNMin=real:2\nNStd=real:1.4142135623730951\n"
       "NSum=real:6\n"},
      {"level 1 and no value", 0x10000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    jovalin::Jovalin record;
    probe.publish(record, "N", c.flags);
    EXPECT_EQ(published(record), c.expected);
  }
  stats_windowed<stats_summary> empty;
  jovalin::Jovalin record;
  empty.publish(record, "N", PUB_NONZERO | 8);
  EXPECT_EQ(published(record), "");
}

TEST(StatsWindowedTest, SummaryUnpublishRemovesEveryFormsNames) {
  stats_windowed<stats_summary> probe(3);
  stats_summary s;
  s.add(1);
  probe.add(s);
  jovalin::Jovalin record;
  record.InsertInt("Other", 1);
  // Each form is published with recent both decorated and under the bare name, so the single
  // unpublish call must remove the names of these forms together and leave Other alone.
  for (int32_t form : {0, 4, 8, 12, 16}) {
    probe.publish(record, "N", PUB_RECENT | PUB_DECORATE | form);
    probe.publish(record, "N", PUB_RECENT | form);
  }
  probe.publish(record, "N", 0);
  probe.unpublish(record, "N");
  EXPECT_EQ(published(record), "Other=int:1\n");
}

}  // namespace
