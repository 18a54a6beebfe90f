/*
 * Covers a summary probe without a window, a runtime probe that pairs a windowed count with a
 * windowed runtime, and a value kept with its peak. The tests feed samples, publish into a record
 * and compare the attributes. The last ones go through stats_probe_ops, a table of function
 * pointers by which a probe is published, advanced, resized, cleared and destroyed.
 */
#include "quarlo_utils/stats/stats_probes.h"

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "tests/quarlo_utils/stats/published_attrs.h"

namespace {

using namespace quarlo;
using statstest::published;

TEST(StatsSummaryProbeTest, CountAndRuntimeForm) {
  stats_summary_probe probe;
  probe.add(2.5);
  jovalin::Jovalin record;
  // In this form the count goes under the bare name and the sum under Runtime. The deviation of a
  // single sample is the sample itself, hence TStd is 2.5.
  probe.publish(record, "T", PUB_COUNT_RUNTIME);
  EXPECT_EQ(published(record),
            "T=int:1\nTAvg=real:2.5\nTMax=real:2.5\nTMin=real:2.5\nTRuntime=real:2.5\n"
            "TStd=real:2.5\n");
}

TEST(StatsSummaryProbeTest, PlainFormAndEmptyProbe) {
  stats_summary_probe probe;
  for (double x : {0.1, 0.1, 0.1}) probe.add(x);
  jovalin::Jovalin record;
  probe.publish(record, "T", 0);
  EXPECT_EQ(record.size(), 6u);
  // The start values differ from the expected 3 and 0, so a lookup that wrote nothing could not
  // pass.
  double count = 0, std_dev = -1;
  EXPECT_TRUE(record.ComputeAttrRealExact("TCount", count));
  EXPECT_TRUE(record.ComputeAttrRealExact("TStd", std_dev));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std_dev, 0);  // rounding must not give NaN

  const stats_summary_probe empty;
  jovalin::Jovalin none;
  // With no samples, PUB_NONZERO suppresses the whole output, while flags of 0 still give count
  // and sum but leave out average, extremes and deviation.
  empty.publish(none, "T", PUB_NONZERO);
  EXPECT_EQ(published(none), "");
  empty.publish(none, "T", 0);
  EXPECT_EQ(published(none), "TCount=real:0\nTSum=real:0\n");
  empty.publish(none, "T", PUB_LEVEL_3);  // level 3 shows the statistics even so
  EXPECT_EQ(none.size(), 6u);
  // For this probe unpublish leaves the six attributes in the record.
  probe.unpublish(record, "T");
  EXPECT_EQ(record.size(), 6u);
}

// Builds a probe with 3 events in 0.75 overall and 1 event in 0.25 as recent. The call
// count.add(2) records two events at once, and advance_slots moves both windows together. The
// fractions are exact in binary, so the sums can be compared as text.
stats_runtime_probe three_events() {
  stats_runtime_probe probe(2);
  probe.count.add(2);
  probe.runtime.add(0.5);
  probe.advance_slots(1);
  probe.count.add(1);
  probe.runtime.add(0.25);
  probe.advance_slots(1);  // the first quantum leaves the 2-slot window
  return probe;
}

TEST(StatsRuntimeProbeTest, PublishesFourAttributesWhateverTheFlags) {
  const stats_runtime_probe probe = three_events();
  // The casts give the braced list a single element type, without which the loop could not deduce
  // one.
  for (int32_t flags :
       {int32_t{0}, int32_t{PUB_VALUE}, PUB_RECENT | PUB_DECORATE | PUB_DEBUG_TEXT}) {
    jovalin::Jovalin record;
    probe.publish(record, "Lookup", flags);
    EXPECT_EQ(published(record),
              "Lookup=int:3\nLookupRuntime=real:0.75\nRecentLookup=int:1\n"
              "RecentLookupRuntime=real:0.25\n");
    probe.unpublish(record, "Lookup");
    EXPECT_EQ(record.size(), 0u);
  }
  stats_runtime_probe idle;
  jovalin::Jovalin record;
  idle.publish(record, "Lookup", PUB_NONZERO);
  EXPECT_EQ(record.size(), 0u);
}

TEST(StatsRuntimeProbeTest, ClearAndWindowApplyToBothParts) {
  stats_runtime_probe probe = three_events();
  probe.set_window_size(4);
  EXPECT_EQ(probe.count.window.size(), 4);
  EXPECT_EQ(probe.runtime.window.size(), 4);
  probe.clear();
  EXPECT_EQ(probe.count.value, 0);
  EXPECT_EQ(probe.runtime.value, 0);
}

TEST(StatsRuntimeProbeTest, DebugTextsOnlyUnderAValidName) {
  const stats_runtime_probe probe = three_events();
  jovalin::Jovalin record;
  // A leading digit or a space makes the name invalid for an attribute, and then neither debug
  // text is written.
  probe.publish_debug(record, "9Lookup", PUB_DECORATE);
  probe.publish_debug(record, "Look up", PUB_DECORATE);
  EXPECT_EQ(record.size(), 0u);
  probe.publish_debug(record, "Lookup", PUB_DECORATE);
  EXPECT_EQ(published(record),
            "LookupDebug=string:3 1 {h:1 c:2 m:2 a:2}[1,0]\n"
            "LookupRuntimeDebug=string:0.75 0.25 {h:1 c:2 m:2 a:2}[0.25,0]\n");
}

// An undecorated peak is written under the bare name after the value, so with both flags 9
// replaces 3. With no flags the probe writes the value and the decorated peak.
TEST(StatsValueAndPeakTest, PublisherFlags) {
  stats_value_and_peak probe;
  probe.value = 3;
  probe.peak = 9;
  const struct {
    int32_t flags;
    const char* expected;
  } cases[] = {
      {0, "N=int:3\nNPeak=int:9\n"},
      {PUB_VALUE, "N=int:3\n"},
      {PUB_RECENT | PUB_DECORATE, "NPeak=int:9\n"},
      {PUB_RECENT, "N=int:9\n"},
      {PUB_VALUE | PUB_RECENT, "N=int:9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    jovalin::Jovalin record;
    probe.publish(record, "N", c.flags);
    EXPECT_EQ(published(record), c.expected);
    probe.unpublish(record, "N");
    EXPECT_EQ(record.size(), 0u);
  }
  probe.clear();
  EXPECT_EQ(probe.value, 0);
  EXPECT_EQ(probe.peak, 0);
}

// A null advance or set_window means that the probe has no such operation, so a caller must test
// these two before using them; the other four are set for the types listed here.
TEST(ProbeOperationsTest, EachTypeHandsOutWhatItHas) {
  const struct {
    const char* label;
    const stats_probe_ops& ops;
    bool advances;
    bool has_window;
  } cases[] = {
      {"summary probe", stats_summary_probe::probe_ops(), false, false},
      {"windowed int", stats_windowed<int32_t>::probe_ops(), true, true},
      {"windowed summary", stats_windowed<stats_summary>::probe_ops(), true, true},
      {"runtime probe", stats_runtime_probe::probe_ops(), true, true},
      {"value and peak", stats_value_and_peak::probe_ops(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(c.ops.publish, nullptr);
    EXPECT_NE(c.ops.unpublish, nullptr);
    EXPECT_NE(c.ops.clear, nullptr);
    EXPECT_NE(c.ops.destroy, nullptr);
    EXPECT_EQ(c.ops.advance != nullptr, c.advances);
    EXPECT_EQ(c.ops.set_window != nullptr, c.has_window);
  }
  EXPECT_EQ(stats_windowed<double>::probe_kind, 0x0406);
  EXPECT_EQ(stats_windowed<stats_summary>::probe_kind, 0x0400);
}

TEST(ProbeOperationsTest, OperationsReachTheProbe) {
  const stats_probe_ops& ops = stats_windowed<int32_t>::probe_ops();
  // Allocated with new because ops.destroy ends its life; the pointer must not be used or deleted
  // after that.
  auto* probe = new stats_windowed<int32_t>();
  ops.set_window(probe, 2);
  probe->add(5);
  ops.advance(probe, 1);
  ops.advance(probe, 1);
  jovalin::Jovalin record;
  ops.publish(probe, record, "N", 0);
  EXPECT_EQ(published(record), "N=int:5\nRecentN=int:0\n");
  ops.unpublish(probe, record, "N");
  EXPECT_EQ(record.size(), 0u);
  ops.clear(probe);
  EXPECT_EQ(probe->value, 0);
  ops.destroy(probe);  // ASan reports a leak or a mismatch otherwise

  auto* runtime = new stats_runtime_probe();
  stats_runtime_probe::probe_ops().set_window(runtime, 3);
  EXPECT_EQ(runtime->runtime.window.size(), 3);
  stats_runtime_probe::probe_ops().destroy(runtime);
}

}  // namespace
