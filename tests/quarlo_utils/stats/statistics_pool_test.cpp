/*
 * Exercises the pool that owns or refers to statistics probes, publishes them into a record and
 * forwards window, advance and clear calls to them. Two tables matter throughout: pool entries,
 * one for a probe, and publish entries, of which one probe can have several. Probes made by
 * newProbe belong to the pool and die with it or on removal, while probes added by address may
 * belong to the caller. Published results are compared as sorted text, so names, types and values
 * are checked together.
 */
#include "quarlo_utils/stats/statistics_pool.h"

#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/generic_stats.h"
#include "tests/quarlo_utils/stats/published_attrs.h"

namespace {

using namespace quarlo;
using statstest::published;

TEST(StatisticsPoolTest, PublishFilter) {
  constexpr int32_t L1 = 0x10000, L2 = 0x20000;
  constexpr int32_t CatA = 0x100000, CatB = 0x200000;
  struct Case {
    int32_t entry;   // the entry's flags, besides PUB_VALUE
    int32_t caller;  // the flags publishAll gets
    bool published;
  };
  // An entry without a level or category passes whatever the caller asks. A level must not exceed
  // the caller's, and categories must overlap only when both sides name one. Debug and recent
  // entries need the same flag from the caller.
  const Case cases[] = {
      {L1, L1, true},
      {L2, L1, false},
      {0, 0, true},
      {PUB_DEBUG_ENTRY, L1, false},
      {PUB_DEBUG_ENTRY, PUB_DEBUG_ENTRY, true},
      {PUB_RECENT_ENTRY, L1, false},
      {PUB_RECENT_ENTRY, PUB_RECENT_ENTRY | L1, true},
      {CatA, CatB, false},
      {CatA, CatA | CatB, true},
      {CatA, 0, true},
      {0, CatB, true},
      // The entry's own PUB_NONZERO holds only when the caller asks too.
      {PUB_NONZERO, 0, true},
      {PUB_NONZERO, PUB_NONZERO, false},
      {0, PUB_NONZERO, true},
  };
  for (const Case& c : cases) {
    StatisticsPool pool;
    // The probe is left at zero so that the PUB_NONZERO rows have something to suppress. PUB_VALUE
    // limits the output to a single attribute.
    ASSERT_NE(pool.newProbe<stats_windowed<int32_t>>("Zero", nullptr, PUB_VALUE | c.entry),
              nullptr);
    jovalin::Jovalin record;
    pool.publishAll(record, c.caller);
    EXPECT_EQ(published(record), c.published ? "Zero=int:0\n" : "")
        << std::hex << c.entry << " " << c.caller;
  }
}

TEST(StatisticsPoolTest, NamesAttributeNamesAndPrefixes) {
  StatisticsPool pool;
  pool.newProbe<stats_windowed<int32_t>>("Count", nullptr, PUB_VALUE)->add(3);
  auto* bytes = pool.newProbe<stats_windowed<int64_t>>("BytesEntry", "Bytes", PUB_VALUE);
  // This amount does not fit in 32 bits, so a narrowing anywhere on the way to the record would
  // show.
  bytes->add(5000000000);
  // A second view of the same probe: its recent value under another name.
  pool.addPublishEntry("BytesRecent", bytes->probe_kind, bytes, false, "LastBytes", PUB_RECENT,
                       bytes->probe_ops().publish, bytes->probe_ops().unpublish);
  jovalin::Jovalin record;
  pool.publishAll(record, 0);
  EXPECT_EQ(published(record), "Bytes=int:5000000000\nCount=int:3\nLastBytes=int:5000000000\n");
  pool.publishAllWithPrefix(record, "DC", 0);
  // The record holds both sets of names here; only the plain ones may go, and the ones starting
  // with DC must stay.
  pool.unpublishAll(record);
  EXPECT_EQ(published(record),
            "DCBytes=int:5000000000\nDCCount=int:3\nDCLastBytes=int:5000000000\n");
  pool.unpublishAllWithPrefix(record, "DC");
  EXPECT_EQ(published(record), "");

  // An entry without an unpublisher or without a probe loses its one
  // attribute; one without a probe is never published.
  pool.addPublishEntry("Bare", 0, nullptr, false, nullptr, 0, nullptr, nullptr);
  // The kind and operations are read through the probe, so this entry has to be added before
  // removeProbe deletes it.
  pool.addPublishEntry("Gone", bytes->probe_kind, nullptr, false, nullptr, 0,
                       bytes->probe_ops().publish, bytes->probe_ops().unpublish);
  // Takes the BytesRecent entry along, which is why LastBytes is missing from the next result as
  // well.
  pool.removeProbe("BytesEntry");
  pool.publishAll(record, 0);
  EXPECT_EQ(published(record), "Count=int:3\n");
  // The attributes are put in by hand, since neither entry publishes one. Kept matches no entry
  // and shows that unpublishing leaves foreign attributes alone.
  for (const char* name : {"Bare", "Gone", "Kept"}) record.InsertInt(name, 1);
  pool.unpublishAll(record);
  EXPECT_EQ(published(record), "Kept=int:1\n");
}

// Every probe type the pool makes, with its kind and operations.
template <class P>
void expect_made_by_pool(int32_t kind, bool advances, bool has_window) {
  // Made without a description or flags, so the probe is published under its default settings.
  StatisticsPool pool;
  P* probe = pool.newProbe<P>("P");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(pool.newProbe<P>("P"), probe);  // found, not made again
  int32_t found_kind = 0;
  EXPECT_EQ(pool.findProbe("P", &found_kind), probe);
  EXPECT_EQ(found_kind, kind);
  const stats_probe_ops& ops = P::probe_ops();
  EXPECT_NE(ops.publish, nullptr);
  EXPECT_NE(ops.unpublish, nullptr);
  EXPECT_NE(ops.clear, nullptr);
  EXPECT_NE(ops.destroy, nullptr);
  // A null operation is legal and means the probe has nothing to do for that call.
  EXPECT_EQ(ops.advance != nullptr, advances) << std::hex << kind;
  EXPECT_EQ(ops.set_window != nullptr, has_window) << std::hex << kind;
  // These calls run for each type, also where advance or set_window is null, so the pool must skip
  // a missing operation rather than call it.
  pool.setWindowSizeAll(600, 60);
  pool.advanceAll(1);
  pool.clearAll();
  jovalin::Jovalin record;
  pool.publishAll(record, PUB_LEVEL_3);
  pool.unpublishAll(record);
}

TEST(StatisticsPoolTest, NewProbeMakesEveryType) {
  // The kinds are spelled out as numbers, so a change to a type's kind fails here even if the code
  // stays consistent with itself.
  expect_made_by_pool<stats_windowed<int32_t>>(0x0401, true, true);
  expect_made_by_pool<stats_windowed<int64_t>>(0x0402, true, true);
  expect_made_by_pool<stats_windowed<double>>(0x0406, true, true);
  expect_made_by_pool<stats_windowed<stats_summary>>(0x0400, true, true);
  expect_made_by_pool<stats_summary_probe>(0x0206, false, false);
  expect_made_by_pool<stats_runtime_probe>(0x0601, true, true);
  expect_made_by_pool<stats_value_and_peak>(0x0101, false, false);
  expect_made_by_pool<stats_ema_average<int32_t>>(0x0901, true, false);
  expect_made_by_pool<stats_ema_average<double>>(0x0906, true, false);
  expect_made_by_pool<stats_ema_rate<int32_t>>(0x0A01, true, false);
  expect_made_by_pool<stats_ema_rate<double>>(0x0A06, true, false);
  expect_made_by_pool<stats_ema_rate<uint64_t>>(0x0A04, true, false);
  expect_made_by_pool<stats_windowed<stats_histogram<int32_t>>>(0x0501, true, true);
  expect_made_by_pool<stats_windowed<stats_histogram<int64_t>>>(0x0502, true, true);
  expect_made_by_pool<stats_windowed<stats_histogram<double>>>(0x0506, true, true);
}

TEST(StatisticsPoolTest, NewProbeUnderANameOfAnotherKindGivesNull) {
  StatisticsPool pool;
  auto* counter = pool.newProbe<stats_windowed<int32_t>>("Name");
  // The name is taken by an int32_t probe. Null is returned instead of a pointer of the wrong
  // type, and the existing probe stays registered.
  EXPECT_EQ(pool.newProbe<stats_windowed<double>>("Name"), nullptr);
  EXPECT_EQ(pool.findProbe("Name"), counter);
  EXPECT_EQ(pool.findProbe("Absent"), nullptr);
}

TEST(StatisticsPoolTest, WindowSizeFromWindowAndQuantum) {
  StatisticsPool pool;
  auto* probe = pool.newProbe<stats_windowed<int32_t>>("W");
  auto* runtime = pool.newProbe<stats_runtime_probe>("R");
  // The window is given in seconds and becomes slots: 1200 / 300 = 4. The runtime probe passes the
  // size on to the window of its inner member.
  pool.setWindowSizeAll(1200, 300);
  EXPECT_EQ(probe->window.size(), 4);
  EXPECT_EQ(runtime->runtime.window.size(), 4);
  // A quantum of 0 counts as one second, which avoids a division by zero and gives 1200 slots.
  pool.setWindowSizeAll(1200, 0);
  EXPECT_EQ(probe->window.size(), 1200);
}

TEST(StatisticsPoolTest, AdvanceAndClearReachEveryProbe) {
  StatisticsPool pool;
  auto* a = pool.newProbe<stats_windowed<int32_t>>("A");
  auto* b = pool.newProbe<stats_windowed<double>>("B");
  pool.setWindowSizeAll(2, 1);
  a->add(4);
  b->add(1.5);
  EXPECT_EQ(pool.advanceAll(0), 0);
  EXPECT_EQ(a->recent, 4);
  // Two steps turn the two-slot window over completely, so the 4 and the 1.5 leave the recent
  // amounts. The lifetime value is not tied to the window and stays 4 until clearAll.
  EXPECT_EQ(pool.advanceAll(2), 2);
  EXPECT_EQ(a->recent, 0);
  EXPECT_EQ(b->recent, 0);
  EXPECT_EQ(a->value, 4);
  pool.clearAll();
  EXPECT_EQ(a->value, 0);
  EXPECT_EQ(b->value, 0);
}

// Two views of one probe: removing one deletes the probe and takes the
// other view along, so publishing afterwards touches no freed memory.
TEST(StatisticsPoolTest, RemovingAProbeRemovesEveryViewOfIt) {
  StatisticsPool pool;
  auto* probe = pool.newProbe<stats_windowed<int32_t>>("Value", nullptr, PUB_VALUE);
  pool.addPublishEntry("Recent", probe->probe_kind, probe, false, nullptr, PUB_RECENT,
                       probe->probe_ops().publish, probe->probe_ops().unpublish);
  pool.newProbe<stats_windowed<int32_t>>("Other", nullptr, PUB_VALUE);
  // The return value is 0 for a removed probe and for an absent name alike, so the entry counts
  // below are what prove the removal.
  EXPECT_EQ(pool.removeProbe("Value"), 0);
  EXPECT_EQ(pool.removeProbe("Value"), 0);  // absent: nothing happens
  EXPECT_EQ(pool.publishEntryCount(), 1);
  EXPECT_EQ(pool.poolEntryCount(), 1);
  jovalin::Jovalin record;
  pool.publishAll(record, 0);
  EXPECT_EQ(published(record), "Other=int:0\n");
}

// Keeps its probes as plain members, so the pool may point at them but must never delete them.
struct Holder {
  stats_windowed<int32_t> count;
  stats_windowed<double> seconds;
};

void add_member(StatisticsPool& pool, const char* name, stats_windowed<int32_t>& probe) {
  const auto& ops = probe.probe_ops();
  // Registered as not owned and with a null destroy operation, because the probe's memory belongs
  // to the enclosing object.
  pool.addProbeEntry(name, probe.probe_kind, &probe, false, nullptr, 0, ops.publish, ops.unpublish,
                     ops.advance, ops.clear, ops.set_window, nullptr);
}

TEST(StatisticsPoolTest, RemoveProbesInRangeDropsAnObjectsMembers) {
  StatisticsPool pool;
  Holder holder;
  add_member(pool, "Count", holder.count);
  const auto& ops = holder.seconds.probe_ops();
  pool.addProbeEntry("Seconds", holder.seconds.probe_kind, &holder.seconds, false, nullptr, 0,
                     ops.publish, ops.unpublish, ops.advance, ops.clear, ops.set_window, nullptr);
  pool.addPublishEntry("SecondsAgain", holder.seconds.probe_kind, &holder.seconds, false, nullptr,
                       0, ops.publish, ops.unpublish);
  pool.newProbe<stats_windowed<int32_t>>("Owned");
  const char* first = reinterpret_cast<const char*>(&holder);
  // Both ends of the range are included, hence the - 1 for the last byte. The result is 2 because
  // it counts probes, although three publish entries disappear with them.
  EXPECT_EQ(pool.removeProbesInRange(first, first + sizeof holder - 1), 2);
  EXPECT_EQ(pool.publishEntryCount(), 1);
  EXPECT_EQ(pool.poolEntryCount(), 1);
  EXPECT_NE(pool.findProbe("Owned"), nullptr);
}

TEST(StatisticsPoolDeathTest, RemoveProbesInRangeRefusesOwnedProbes) {
  EXPECT_EXIT(
      {
        StatisticsPool pool;
        auto* owned = pool.newProbe<stats_windowed<int32_t>>("Owned");
        pool.removeProbesInRange(owned, owned);
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(!item2.fOwnedByPool\\)");
}

TEST(StatisticsPoolDeathTest, ClearRecentIsNotProvided) {
  EXPECT_EXIT(StatisticsPool().ClearRecent(), testing::ExitedWithCode(4),
              "StatisticsPool::ClearRecent has not been implemented");
}

// A probe that counts its deletions.
struct Counted {
  // Points to a counter outside the probe, which can still be read after the probe is gone.
  int* deletions;
  static void destroy(void* p) {
    auto* probe = static_cast<Counted*>(p);
    ++*probe->deletions;
    delete probe;
  }
  // Counts only and does not delete, because the object it is used for lives on the stack.
  static void destroy_member(void* p) { ++*static_cast<Counted*>(p)->deletions; }
};

TEST(StatisticsPoolTest, DestroyingThePoolDeletesExactlyWhatItOwns) {
  int owned_deletions = 0;
  int member_deletions = 0;
  // Declared outside the block so that it outlives the pool, whose destructor runs at the closing
  // brace.
  Counted member{&member_deletions};
  {
    StatisticsPool pool;
    // Every operation except destroy is null, so this also shows that a pool can be torn down with
    // such entries in it.
    pool.addProbeEntry("Owned", 0, new Counted{&owned_deletions}, true, "Attr", 0, nullptr, nullptr,
                       nullptr, nullptr, nullptr, Counted::destroy);
    pool.addProbeEntry("Member", 0, &member, false, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr, Counted::destroy_member);
    pool.newProbe<stats_ema_rate<double>>("Rate");  // freed too, or AddressSanitizer says so
    pool.newProbe<stats_windowed<stats_histogram<int32_t>>>("Histogram");
    // Removal must not call the destroy operation of a probe the pool does not own, even though
    // one was supplied.
    pool.removeProbe("Member");
    EXPECT_EQ(member_deletions, 0);
  }
  EXPECT_EQ(owned_deletions, 1);
  EXPECT_EQ(member_deletions, 0);
}

class StatisticsPoolVerbosityTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DCSignals", "DCPipeMessages", "DCTimers"}) {
      // With PUB_VALUE each of these gives exactly one attribute, which keeps the expected texts
      // short.
      pool.newProbe<stats_windowed<int32_t>>(name, nullptr, PUB_VALUE | PUB_LEVEL_1);
    }
    // Without PUB_VALUE the probe publishes its default set: a count and a runtime, each also with
    // a Recent name.
    pool.newProbe<stats_runtime_probe>("DCSelect", nullptr, PUB_LEVEL_1);
  }
  // The attributes published at the given level.
  std::string at_level(int32_t level) {
    // A fresh record for each call, so attributes from an earlier level cannot linger in the
    // result.
    jovalin::Jovalin record;
    pool.publishAll(record, level);
    return published(record);
  }
  StatisticsPool pool;
};

TEST_F(StatisticsPoolVerbosityTest, NamedEntriesChangeLevelAndGoBack) {
  constexpr int32_t L2 = 0x20000;
  // Names match without regard to case. Raised to level 3, both entries vanish from a level 2
  // publish but show at level 3. The last argument decides whether entries overridden earlier and
  // not listed now are restored.
  EXPECT_EQ(pool.setVerbosityForNames("DCSignals, dcpipemessages", PUB_LEVEL_3, false), 0);
  EXPECT_EQ(at_level(L2),
            "DCSelect=int:0\nDCSelectRuntime=real:0\nDCTimers=int:0\n"
            "RecentDCSelect=int:0\nRecentDCSelectRuntime=real:0\n");
  EXPECT_NE(at_level(PUB_LEVEL_3).find("DCPipeMessages=int:0\nDCSelect"), std::string::npos);
  EXPECT_NE(at_level(PUB_LEVEL_3).find("DCSignals=int:0\n"), std::string::npos);

  // Restoring is requested here, yet DCSignals must stay hidden at level 2: an empty or null list
  // does not count as a list that leaves it out.
  pool.setVerbosityForNames("", PUB_LEVEL_1, true);  // an empty list changes nothing
  pool.setVerbosityForNames(nullptr, PUB_LEVEL_1, true);
  EXPECT_EQ(at_level(L2).find("DCSignals"), std::string::npos);

  // A runtime probe matches by any name it publishes; the two overridden
  // entries not in this list get their levels back.
  pool.setVerbosityForNames("\tRecentDCSelectRuntime\n", PUB_LEVEL_3, true);
  // The two counters are back at level 1, while the whole DCSelect probe has moved to level 3 and
  // is hidden, not just the one attribute that was named.
  EXPECT_EQ(at_level(L2), "DCPipeMessages=int:0\nDCSignals=int:0\nDCTimers=int:0\n");
}

}  // namespace
