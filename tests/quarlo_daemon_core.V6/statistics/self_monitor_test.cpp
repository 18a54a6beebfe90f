// The self-monitor on a real daemon core: its timer, its sample of this
// process, its export, and the lines it adds to DebugOuts.
#include <gtest/gtest.h>

#include <memory>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_utils/stats/published_attrs.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace self_monitor_test {
namespace {

using quarlo::DaemonCore;
using quarlo::SelfMonitorRecord;

// The settings are made before the core, as the quantum sets the pace of the monitor's timer: at
// one second, a test can wait for a real tick. DETECTED_MEMORY is fixed so that the export can be
// compared with a known number.
struct MonitorWorld {
  MonitorWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("STATISTICS_WINDOW_QUANTUM", "1");
    addresses.set("DETECTED_MEMORY", "2048");
    quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
    core = std::make_unique<DaemonCore>();
    quarlo::daemonCore = core.get();
  }
  ~MonitorWorld() {
    // The core goes first, while the log capture and the settings, which are members, still exist.
    core.reset();
    quarlo::daemonCore = nullptr;
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
  SelfMonitorRecord& monitor() { return core->selfMonitor(); }

  quarlo_test::AddressWorld addresses;
  quarlo_test::LogCapture log;
  std::unique_ptr<DaemonCore> core;
};

TEST(SelfMonitor, StartsEmpty) {
  MonitorWorld w;
  const SelfMonitorRecord& m = w.monitor();
  // -1 marks a value that was never sampled, while the two sizes start at 0. The out-of-memory
  // message relies on such an empty record being readable.
  EXPECT_EQ(-1, m.last_sample_time);
  EXPECT_EQ(-1.0, m.cpu_usage);
  EXPECT_EQ(0, m.image_size);
  EXPECT_EQ(0, m.resident_set_size);
  EXPECT_EQ(-1, m.user_cpu_time);
  EXPECT_EQ(-1, m.sys_cpu_time);
  EXPECT_EQ(-1, m.age);
  EXPECT_EQ(-1, m.timer_id);
  EXPECT_FALSE(m.monitoring_enabled);
  // A null record is refused with false.
  EXPECT_FALSE(m.ExportData(nullptr, true));
}

TEST(SelfMonitor, EnablingTwiceKeepsOneTimer) {
  MonitorWorld w;
  const int id = w.monitor().EnableMonitoring();
  ASSERT_GE(id, 0);
  // The first call returns the timer's id, the second the quantum in seconds, so a caller cannot
  // take every result for an id.
  EXPECT_EQ(1, w.monitor().EnableMonitoring());  // the quantum, nothing registered
  EXPECT_EQ(id, w.monitor().timer_id);
  w.log.clear();
  w.core->dumpTables(quarlo::D_ALWAYS);
  // The table dump has one line per registered timer. Counting them finds a second timer that the
  // unchanged timer_id would hide.
  EXPECT_EQ(1, w.log.count_containing("self_monitor"));

  w.monitor().DisableMonitoring();
  EXPECT_EQ(-1, w.monitor().timer_id);
  w.log.clear();
  w.core->dumpTables(quarlo::D_ALWAYS);
  EXPECT_EQ(0, w.log.count_containing("self_monitor"));
  // Enabled again, it has a timer again.
  EXPECT_GE(w.monitor().EnableMonitoring(), 0);
}

TEST(SelfMonitor, TheTimerSamplesThisProcessAndTicksTheStatistics) {
  MonitorWorld w;
  w.monitor().EnableMonitoring();
  w.log.clear();
  // The first tick is due after about one second; the limit of 5000 ms only ends the wait if no
  // tick comes.
  ASSERT_TRUE(w.core->runUntil([&] { return w.monitor().last_sample_time > 0; }, 5000));
  const SelfMonitorRecord& m = w.monitor();
  EXPECT_TRUE(w.log.has_line("Getting monitoring info for pid " + std::to_string(getpid())));
  EXPECT_GT(m.image_size, 0);
  EXPECT_GT(m.resident_set_size, 0);
  EXPECT_GE(m.age, 0);
  EXPECT_GE(m.user_cpu_time, 0);
  EXPECT_GE(m.sys_cpu_time, 0);
  EXPECT_GE(m.cpu_usage, 0);
  EXPECT_EQ(w.core->socketsInUse(), m.registered_socket_count);
  // The same tick takes the sample and advances the statistics, and both carry the same time.
  EXPECT_EQ(m.last_sample_time, w.core->stats().StatsLastUpdateTime);

  for (bool verbose : {false, true}) {
    jovalin::Jovalin record;
    ASSERT_TRUE(m.ExportData(&record, verbose));
    int64_t value = 0;
    EXPECT_TRUE(record.ComputeAttrInt64Exact("MonitorSelfTime", value));
    EXPECT_EQ(m.last_sample_time, value);
    EXPECT_TRUE(record.ComputeAttrInt64Exact("MonitorSelfImageSize", value));
    EXPECT_EQ(m.image_size, value);
    EXPECT_TRUE(record.ComputeAttrInt64Exact("DetectedMemory", value));
    EXPECT_EQ(2048, value);
    for (const char* name :
         {"MonitorSelfCPUUsage", "MonitorSelfResidentSetSize", "MonitorSelfAge",
          "MonitorSelfRegisteredSocketCount", "MonitorSelfSecuritySessions", "DetectedCpus"}) {
      EXPECT_NE(nullptr, record.LookupExpr(name)) << name;
    }
    EXPECT_EQ(verbose, record.LookupExpr("MonitorSelfSysCpuTime") != nullptr);
    EXPECT_EQ(verbose, record.LookupExpr("MonitorSelfUserCpuTime") != nullptr);
    // Three attributes compared by value and six checked by name make 9; the two CPU times of the
    // verbose form make 11.
    EXPECT_EQ(verbose ? 11u : 9u, record.size());
  }
}

// Each tick adds the lines logged since the previous one, not the running
// total, so DebugOuts counts lines once.
TEST(SelfMonitor, DebugOutsCountsEachLineOnce) {
  MonitorWorld w;
  quarlo::stats_windowed<int32_t>& outs = w.core->stats().DebugOuts;
  for (int i = 0; i < 20; ++i) quarlo::dprintf(quarlo::D_ALWAYS, "line before the first tick\n");
  w.monitor().self_monitor_tick();
  const int total_at_first = quarlo::dprintf_message_count();
  // The first tick has no earlier count to subtract, so it adds the whole total, lines from before
  // the monitor ran included.
  EXPECT_EQ(total_at_first, outs.value);

  for (int round = 0; round < 3; ++round) {
    const int value_before = outs.value;
    const int total_before = quarlo::dprintf_message_count();
    for (int i = 0; i < 7; ++i) quarlo::dprintf(quarlo::D_ALWAYS, "line %d\n", i);
    w.monitor().self_monitor_tick();
    // The seven lines and what the tick itself logged before counting.
    EXPECT_EQ(quarlo::dprintf_message_count() - total_before, outs.value - value_before);
    // The tick may log a few lines of its own, but fewer than five. Adding the running total
    // instead would give at least 20 + 7 and fail here.
    EXPECT_LT(outs.value - value_before, 7 + 5);
  }
  EXPECT_EQ(quarlo::dprintf_message_count(), outs.value);
}

using SelfMonitorDeathTest = testing::Test;

// Running out of memory reports the self-monitor's last sample.
// (No log is set up here: the fatal message goes to standard error.)
TEST(SelfMonitorDeathTest, OutOfMemoryReportsTheLastSample) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  DaemonCore core;
  // The handler takes no argument and finds the self-monitor through this global.
  quarlo::daemonCore = &core;
  EXPECT_EXIT(quarlo::out_of_memory_handler(), testing::ExitedWithCode(4),
              "Out of memory!  0s ago: vsize=0 KB, rss=0 KB");
  // The sample is set to 5 seconds ago. The pattern also accepts 6, since the clock may pass a
  // full second before the child process prints the message.
  core.selfMonitor().last_sample_time = quarlo_platform::wall_clock_seconds() - 5;
  core.selfMonitor().image_size = 1234;
  core.selfMonitor().resident_set_size = 567;
  EXPECT_EXIT(quarlo::out_of_memory_handler(), testing::ExitedWithCode(4),
              "Out of memory!  [56]s ago: vsize=1234 KB, rss=567 KB");
  // Cleared before core goes out of scope, so the global is not left pointing at a destroyed
  // object.
  quarlo::daemonCore = nullptr;
}

}  // namespace
}  // namespace self_monitor_test
