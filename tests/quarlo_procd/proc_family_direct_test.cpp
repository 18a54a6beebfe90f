/*
 * Runs the in-process family tracker on a real daemon core and, where membership matters, on a
 * small tree of live processes. The world is built before the tracker in each test, so the tracker
 * is destroyed first and can still cancel its timers on a living core. Results are read from
 * outside the tracker: the timers in the timer manager, the core's signal count, the captured log
 * and the usage figures.
 */
#include "quarlo_procd/proc_family_direct.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarlo_procapi/procapi.h"
#include "tests/quarlo_procd/family_tree.h"
#include "tests/quarlo_procd/real_core_world.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::FamilyUsage;
using quarlo::ProcFamilyDirect;
using quarlo_test::FamilyTree;

TEST(ProcFamilyDirect, RegisterSchedulesASnapshotEveryInterval) {
  quarlo_test::RealCoreWorld world;
  FamilyTree tree({{0, -1}, {1, 0}, {2, 1}});
  ASSERT_TRUE(tree.complete());
  ProcFamilyDirect direct;
  ASSERT_TRUE(direct.register_subfamily(tree.root(), 4321, 15));
  const auto timers = world.timers_named("KillFamily::takesnapshot");
  ASSERT_EQ(timers.size(), 1u);
  // The first snapshot is due after 2 seconds whatever the interval; the 15 given at registration
  // only sets the period that follows.
  EXPECT_EQ(timers[0]->when - timers[0]->period_started, 2);
  EXPECT_EQ(timers[0]->period, 15u);
  // The count comes before the lookup by operator[], which would itself insert a zero for a
  // missing name.
  EXPECT_EQ(world.core.probes.count("ProcFamilyDirect::register_subfamily"), 1u);
  EXPECT_EQ(world.core.probes["ProcFamilyDirect::register_subfamily"], 0x20000);

  // The timer's handler is the family's snapshot: the loop runs it when it
  // is due, two seconds on.
  EXPECT_EQ(direct.lookup(tree.root())->size(), 0);
  EXPECT_TRUE(world.core.runUntil([&] { return direct.lookup(tree.root())->size() == 3; }, 10000));

  // A second registration of the same root is refused and leaves no timer.
  quarlo_test::LogCapture log;
  EXPECT_FALSE(direct.register_subfamily(tree.root(), 4321, 15));
  EXPECT_EQ(world.timers_named("KillFamily::takesnapshot").size(), 1u);
  EXPECT_TRUE(log.has_line("error inserting KillFamily for pid " + std::to_string(tree.root()) +
                           " into table"));
}

TEST(ProcFamilyDirect, AFailedTimerFailsTheRegistration) {
  quarlo_test::RealCoreWorld world;
  // The core now answers -1 to every periodic timer request without passing it on, so no live
  // process is needed behind pid 4242.
  world.core.fail_timers = true;
  quarlo_test::LogCapture log;
  ProcFamilyDirect direct;
  EXPECT_FALSE(direct.register_subfamily(4242, 1, 10));
  EXPECT_TRUE(log.has_line("failed to register snapshot timer for family of pid 4242"));
  FamilyUsage usage{};
  // A refused usage query shows that the failed registration left no family in the table.
  EXPECT_FALSE(direct.get_usage(4242, usage, false));
}

TEST(ProcFamilyDirect, UsageCountsMembersAndFullUsageAddsTheSetTotals) {
  quarlo_test::RealCoreWorld world;
  FamilyTree tree({{0, -1}, {1, 0}, {2, 1}});
  ASSERT_TRUE(tree.complete());
  ProcFamilyDirect direct;
  ASSERT_TRUE(direct.register_subfamily(tree.root(), 1, 10));

  FamilyUsage usage;
  // The fill pattern makes every byte that get_usage leaves unwritten recognisable afterwards, and
  // proves that the zeros expected below were really stored.
  memset(&usage, 0x5a, sizeof usage);
  ASSERT_TRUE(direct.get_usage(tree.root(), usage, false));
  // The loop has not run since registration, so the snapshot timer cannot have fired; the count of
  // 3 comes from the call itself.
  EXPECT_EQ(usage.process_count, 3);
  EXPECT_EQ(usage.cpu_percent, 0.0);
  EXPECT_EQ(usage.user_cpu_seconds, 0);
  EXPECT_EQ(usage.sys_cpu_seconds, 0);
  EXPECT_EQ(usage.total_image_kib, 0u);
  EXPECT_EQ(usage.total_rss_kib, 0u);
  EXPECT_GT(usage.max_image_kib, 0u);
  // The daemon's own figures are left alone.
  EXPECT_TRUE(
      std::all_of(usage.further, usage.further + 40, [](unsigned char b) { return b == 0x5a; }));

  ASSERT_TRUE(direct.get_usage(tree.root(), usage, true));
  int32_t pids[3] = {tree.pid(0), tree.pid(1), tree.pid(2)};
  quarlo::ProcessSample* set = nullptr;
  int status = 0;
  // An independent reading of the same three pids gives the totals to compare with. The set
  // pointer starts null, and the test deletes what the call puts there.
  ASSERT_EQ(quarlo::ProcAPI::getProcSetInfo(pids, 3, set, status), 0);
  EXPECT_EQ(usage.total_image_kib, set->image_kib);
  // Resident memory can move between the two readings, hence the margin of 64 KiB.
  EXPECT_NEAR(usage.total_rss_kib, set->rss_kib, 64);
  EXPECT_GT(usage.total_rss_kib, 0u);
  delete set;
}

TEST(ProcFamilyDirect, UnknownRootsAreReportedAndRefused) {
  quarlo_test::RealCoreWorld world;
  quarlo_test::LogCapture log;
  ProcFamilyDirect direct;
  FamilyUsage usage{};
  quarlo::PidEnvID ancestry;
  EXPECT_FALSE(direct.get_usage(777, usage, true));
  EXPECT_FALSE(direct.signal_process(777, 15));
  EXPECT_FALSE(direct.suspend_family(777));
  EXPECT_FALSE(direct.continue_family(777));
  EXPECT_FALSE(direct.kill_family(777));
  EXPECT_FALSE(direct.track_family_via_environment(777, ancestry));
  EXPECT_FALSE(direct.track_family_via_login(777, "nobody"));
  // The lines are copied before unregister_subfamily runs; the seven calls above account for one
  // line each, and unregistering words its refusal differently.
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ProcFamilyDirect: no family for pid 777"), 7);
  EXPECT_FALSE(direct.unregister_subfamily(777));
  EXPECT_TRUE(log.has_line("ProcFamilyDirect: no family registered for pid 777"));
  EXPECT_FALSE(direct.use_glexec_for_family(777, "/tmp/proxy"));
  EXPECT_FALSE(direct.quit(nullptr, nullptr));
  EXPECT_EQ(world.core.signals_sent, 0);
}

TEST(ProcFamilyDirect, UnregisterAndDestructionCancelTheTimers) {
  quarlo_test::RealCoreWorld world;
  const char* snapshot = "KillFamily::takesnapshot";
  {
    ProcFamilyDirect direct;
    // This process and its parent are two distinct live pids, so they give two families and two
    // timers.
    ASSERT_TRUE(direct.register_subfamily(getpid(), 1, 10));
    ASSERT_TRUE(direct.register_subfamily(getppid(), 1, 10));
    ASSERT_EQ(world.timers_named(snapshot).size(), 2u);
    EXPECT_TRUE(direct.unregister_subfamily(getpid()));
    EXPECT_EQ(world.timers_named(snapshot).size(), 1u);
    EXPECT_EQ(direct.lookup(getpid()), nullptr);
  }
  // The inner scope has destroyed the tracker while the core lives on, so a timer left behind by
  // the remaining family would show here.
  EXPECT_TRUE(world.timers_named(snapshot).empty());
}

TEST(ProcFamilyDirect, SignalsReachTheWholeFamily) {
  quarlo_test::RealCoreWorld world;
  FamilyTree tree({{0, -1}, {1, 0}, {2, 1}});
  ASSERT_TRUE(tree.complete());
  ProcFamilyDirect direct;
  ASSERT_TRUE(direct.register_subfamily(tree.root(), 1, 10));
  ASSERT_TRUE(direct.suspend_family(tree.root()));
  // One signal goes to each of the three members: 3 after the suspend, 6 after the continue.
  EXPECT_EQ(world.core.signals_sent, 3);
  ASSERT_TRUE(direct.continue_family(tree.root()));
  EXPECT_EQ(world.core.signals_sent, 6);
  ASSERT_TRUE(direct.kill_family(tree.root()));
  // The wait status must show an end by signal, not an ordinary exit.
  EXPECT_TRUE(WIFSIGNALED(tree.reap_root()));
}

}  // namespace
