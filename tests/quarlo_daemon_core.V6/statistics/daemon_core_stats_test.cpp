// The daemon statistics on a real daemon core in the test process: window
// settings, what is published under which flags, the duty cycles, the
// handler probes and the process-wide lookup summaries.
#include <netdb.h>

#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/addresses/ipv6_addrinfo.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_utils/stats/published_attrs.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace daemon_core_stats_test {
namespace {

using quarlo::DaemonCore;
using quarlo::DaemonCoreStats;

// A daemon of one subsystem type with the settings a test gives, made
// after them; the identity and the settings go back afterwards.
using Settings = std::vector<std::pair<const char*, const char*>>;

// The order in the constructor matters: the settings and the subsystem identity come before the
// DaemonCore, because its statistics take the quantum from the settings and are switched on or off
// by the subsystem type. Copying is ruled out, since quarlo::daemonCore holds the address of this
// world's core.
class StatsWorld {
 public:
  explicit StatsWorld(const Settings& settings = {}, const char* subsystem = "SCHEDD",
                      int type = quarlo::SUBSYSTEM_TYPE_SCHEDD) {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    for (const auto& [name, value] : settings) addresses.set(name, value);
    quarlo::replace_mySubSystem(subsystem, type);
    core = std::make_unique<DaemonCore>();
    quarlo::daemonCore = core.get();
  }
  ~StatsWorld() {
    // Destroyed by hand, because as a member the core would go only after this body, when the
    // global is already null and the identity is TOOL again.
    core.reset();
    quarlo::daemonCore = nullptr;
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
  StatsWorld(const StatsWorld&) = delete;
  StatsWorld& operator=(const StatsWorld&) = delete;

  DaemonCoreStats& stats() { return core->stats(); }
  // Each call fills a fresh record, so a name missing from it was not published by this call, and
  // nothing is left over from an earlier one.
  jovalin::Jovalin published(int flags) {
    jovalin::Jovalin record;
    stats().Publish(record, flags);
    return record;
  }

  quarlo_test::AddressWorld addresses;
  std::unique_ptr<DaemonCore> core;
};

// The set drops the record's order, so a comparison depends only on which names are present.
std::set<std::string> names_of(const jovalin::Jovalin& record) {
  std::set<std::string> names;
  for (const auto& attr : record) names.insert(attr.first);
  return names;
}

// A missing attribute fails the test under its name but does not stop it. The value starts at -1
// so that a failed lookup is not mistaken for a real count of 0.
int64_t int_of(const jovalin::Jovalin& record, const char* name) {
  int64_t value = -1;
  EXPECT_TRUE(record.ComputeAttrInt64Exact(name, value)) << name;
  return value;
}

// Starts at -1 for the same reason as int_of; the checks for a runtime of at least 0 depend on it.
double real_of(const jovalin::Jovalin& record, const char* name) {
  double value = -1;
  EXPECT_TRUE(record.ComputeAttrRealExact(name, value)) << name;
  return value;
}

// The window is rounded up to whole quanta and split into one slot per quantum, with at least one
// slot. A window of 600 with quantum 240 takes three quanta, so it becomes 720 with 3 slots. In
// the last case 2147483647 would round up to 2148000000, which an int32 cannot hold, so the window
// stays at INT32_MAX and holds 2147 whole quanta of 1000000.
TEST(DaemonCoreStats, WindowSettings) {
  struct Case {
    const char* name;
    Settings settings;
    int32_t quantum;
    int32_t window_max;
    int32_t slots;
  };
  const Case cases[] = {
      {"defaults: quantum 240 from the table, window 1200", {}, 240, 1200, 5},
      {"window 1000 rounds up to 1200", {{"STATISTICS_WINDOW_SECONDS", "1000"}}, 240, 1200, 5},
      {"window 0 is used as given", {{"DCSTATISTICS_WINDOW_SECONDS", "0"}}, 240, 0, 1},
      {"DCSTATISTICS_WINDOW_SECONDS holds over the plain knob",
       {{"DCSTATISTICS_WINDOW_SECONDS", "600"}, {"STATISTICS_WINDOW_SECONDS", "2400"}},
       240,
       720,
       3},
      {"plain quantum", {{"STATISTICS_WINDOW_QUANTUM", "100"}}, 100, 1200, 12},
      {"_DC before plain",
       {{"STATISTICS_WINDOW_QUANTUM", "100"}, {"STATISTICS_WINDOW_QUANTUM_DC", "50"}},
       50,
       1200,
       24},
      {"_DAEMONCORE before _DC",
       {{"STATISTICS_WINDOW_QUANTUM", "100"},
        {"STATISTICS_WINDOW_QUANTUM_DC", "50"},
        {"STATISTICS_WINDOW_QUANTUM_DAEMONCORE", "30"}},
       30,
       1200,
       40},
      {"a window past the int32 range is clamped",
       {{"DCSTATISTICS_WINDOW_SECONDS", "2147483647"}, {"STATISTICS_WINDOW_QUANTUM", "1000000"}},
       1000000,
       INT32_MAX,
       2147},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsWorld w(c.settings);
    EXPECT_EQ(c.quantum, quarlo::daemon_stats_window_quantum());
    // The constructor has already set up a window of its own; Reconfig is the step that applies
    // the window settings of the case.
    w.stats().Reconfig();
    EXPECT_EQ(c.quantum, w.stats().RecentWindowQuantum);
    EXPECT_EQ(c.window_max, w.stats().RecentWindowMax);
    EXPECT_EQ(c.slots, w.stats().SelectWaittime.window.size());
    EXPECT_EQ(c.slots, w.stats().PumpCycle.window.size());
    // 0x60000 joins the recent flag 0x40000 with level 2. The recent flag alone would not bring
    // out DCRecentWindowMax.
    EXPECT_EQ(c.window_max, int_of(w.published(0x60000), "DCRecentWindowMax"));

    // A timed section works in every setting, its sample in the head slot.
    { quarlo::ScopedRuntimeProbe timed("timed::section", 0); }
    int32_t kind = 0;
    // findProbe does not return the probe's own type, and the cast is unchecked. It holds only for
    // a windowed summary, which the comparison of kind below confirms.
    auto* probe = static_cast<quarlo::stats_windowed<quarlo::stats_summary>*>(
        w.stats().Pool.findProbe("timed::section", &kind));
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(quarlo::PROBE_KIND_WINDOWED_SUMMARY, kind);
    EXPECT_EQ(c.slots, probe->window.size());
    EXPECT_EQ(1, probe->value.count);
    EXPECT_EQ(1, probe->window.head_item().count);
  }
}

// A quantum larger than the window the constructor sets still gives every
// probe one slot, so the first timed handler has a ring to write into.
TEST(DaemonCoreStats, QuantumLargerThanTheWindowGivesOneSlot) {
  // 2000 goes into 1200 zero times, so the count of slots has to be raised to one. Reconfig is
  // deliberately absent: the values checked are those the constructor leaves, and 1200 is not yet
  // rounded up to the quantum.
  StatsWorld w(Settings{{"STATISTICS_WINDOW_QUANTUM", "2000"}});
  EXPECT_EQ(1200, w.stats().RecentWindowMax);
  EXPECT_EQ(1, w.stats().SelectWaittime.window.size());
  // No probe named early exists yet; the first sample creates it, with a ring of the current
  // window size.
  w.core->AddRuntimeSample("early", 0, 0.25);
  auto* probe = static_cast<quarlo::stats_windowed<quarlo::stats_summary>*>(
      w.stats().Pool.findProbe("early"));
  ASSERT_NE(nullptr, probe);
  EXPECT_EQ(0.25, probe->window.head_item().sum);
}

int handled_signals = 0;
int count_signal(int) { return ++handled_signals; }
void do_nothing() {}

// Outside the five types nothing is pooled, recorded or published, whatever
// the tables and the loop report.
TEST(DaemonCoreStats, OtherSubsystemsKeepNoStatistics) {
  // These types stand in for those outside the five. Each gets its own world, because the type is
  // read when the core is made.
  const struct {
    const char* name;
    int type;
  } subsystems[] = {{"TOOL", quarlo::SUBSYSTEM_TYPE_TOOL},
                    {"SHADOW", quarlo::SUBSYSTEM_TYPE_SHADOW},
                    {"STARTER", quarlo::SUBSYSTEM_TYPE_STARTER}};
  for (const auto& s : subsystems) {
    SCOPED_TRACE(s.name);
    StatsWorld w({}, s.name, s.type);
    DaemonCoreStats& stats = w.stats();
    EXPECT_FALSE(stats.isEnabled());
    EXPECT_EQ(nullptr, stats.New("Command", "X", quarlo::DC_HANDLER_PROBE_FLAGS));
    EXPECT_EQ(nullptr, stats.New("Command", "X", 0x7777));  // no fatal kind check either
    // The signal and the timer are still served by the loop; only the counting is off. The members
    // are read directly below, so a count that was kept but not published would show up as well.
    w.core->Register_Signal(12, "SIGUSR2", count_signal, "count_signal");
    w.core->Schedule_Timer(0, do_nothing, "do_nothing");
    w.core->HandleSig(quarlo::SIG_OP_RAISE, 12);
    w.core->runOnce(0);
    stats.AddSample("sample", 0, 1.0);
    stats.AddRuntimeSample("runtime", 0, 0);
    { quarlo::ScopedRuntimeProbe timed("timed::section", 0); }
    stats.Tick();
    EXPECT_EQ(0, stats.Pool.publishEntryCount());
    EXPECT_EQ(0, stats.Signals.value);
    EXPECT_EQ(0, stats.PumpCycle.value.count);
    EXPECT_EQ(0, stats.TimersFired.peak);
    jovalin::Jovalin record;
    stats.Publish(record);
    stats.Publish(record, -1);
    // The empty text means a record without attributes, even though the second Publish asked for
    // everything with -1.
    EXPECT_EQ("", statstest::published(record));
  }
}

TEST(DaemonCoreStats, PublishFlagsSelectTheHeaderAndTheEntries) {
  // Both duty cycles belong here, the recent one included, so RecentDaemonCoreDutyCycle comes out
  // even when the recent flag is not set.
  const std::set<std::string> level1 = {
      "DCSelectWaittime", "DCSignalRuntime",     "DCTimerRuntime",
      "DCSocketRuntime",  "DCPipeRuntime",       "DCSignals",
      "DCTimersFired",    "DCTimersFiredPeak",   "DCSockMessages",
      "DCPipeMessages",   "DCUdpQueueDepth",     "DCUdpQueueDepthPeak",
      "DCCommands",       "DaemonCoreDutyCycle", "RecentDaemonCoreDutyCycle"};
  // The Recent names of the name resolution summaries sit in this set and not in recent_entries,
  // because they follow the level alone: the 0x30000 case has them without the recent flag.
  const std::set<std::string> level2 = {"DCDebugOuts",
                                        "DCPumpCycleCount",
                                        "DCPumpCycleSum",
                                        "DCfsync",
                                        "DCfsyncRuntime",
                                        "DCNameResolve",
                                        "DCNameResolveRuntime",
                                        "RecentDCNameResolve",
                                        "RecentDCNameResolveRuntime",
                                        "DCNameResolveFast",
                                        "DCNameResolveFastRuntime",
                                        "RecentDCNameResolveFast",
                                        "RecentDCNameResolveFastRuntime",
                                        "DCNameResolveSlow",
                                        "DCNameResolveSlowRuntime",
                                        "RecentDCNameResolveSlow",
                                        "RecentDCNameResolveSlowRuntime",
                                        "DCNameResolveFail",
                                        "DCNameResolveFailRuntime",
                                        "RecentDCNameResolveFail",
                                        "RecentDCNameResolveFailRuntime"};
  // Only names that need the recent flag as well as their level. DCTimersFired, DCUdpQueueDepth,
  // DCCommands and DCfsync have no recent twin here.
  const std::set<std::string> recent_entries = {
      "RecentDCSelectWaittime", "RecentDCSignalRuntime", "RecentDCTimerRuntime",
      "RecentDCSocketRuntime",  "RecentDCPipeRuntime",   "RecentDCSignals",
      "RecentDCSockMessages",   "RecentDCPipeMessages",  "RecentDCDebugOuts",
      "RecentDCPumpCycleCount", "RecentDCPumpCycleSum"};
  auto join = [](std::initializer_list<std::set<std::string>> parts) {
    std::set<std::string> all;
    for (const auto& part : parts) all.insert(part.begin(), part.end());
    return all;
  };
  const std::set<std::string> duty = {"DaemonCoreDutyCycle", "RecentDaemonCoreDutyCycle"};
  struct Case {
    int flags;
    std::set<std::string> names;
  };
  // The bits 0x30000 carry the level and 0x40000 adds the recent values. So 0x40000 alone is level
  // 0 and gives just a header and the duty cycles, while 0x60000 is level 2 with recent values and
  // brings both headers and all four sets.
  const Case cases[] = {
      {0x10000, join({{"DCStatsLifetime"}, level1})},
      {0x30000, join({{"DCStatsLifetime", "DCStatsLastUpdateTime"}, level1, level2})},
      {0x40000, join({{"DCRecentStatsLifetime"}, duty})},
      {0x60000, join({{"DCStatsLifetime", "DCStatsLastUpdateTime", "DCRecentStatsLifetime",
                       "DCRecentStatsTickTime", "DCRecentWindowMax"},
                      level1,
                      level2,
                      recent_entries})},
  };
  // One world serves all cases, and the test records nothing in it, so entries have to be
  // published even with nothing counted. Comparing whole sets catches a surplus name as well as a
  // missing one.
  StatsWorld w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(c.names, names_of(w.published(c.flags)));
  }
  // The debug entries come with their flag: text dumps of the probes.
  const jovalin::Jovalin all = w.published(-1);
  std::string dump;
  EXPECT_TRUE(all.ComputeAttrString("DCSelectWaittimeDebug", dump));
  // A find result of 0 means that the dump begins with this text; what follows a: is left open.
  EXPECT_EQ(0u, dump.find("0 0 {h:0 c:0 m:5 a:"));
  EXPECT_TRUE(all.ComputeAttrString("DCPumpCycleDebug", dump));
}

TEST(DaemonCoreStats, PublishFromAConfigurationText) {
  StatsWorld w;
  w.stats().Reconfig();
  EXPECT_EQ(0x40000, w.stats().PublishFlags);
  struct Case {
    const char* text;
    bool lifetime;
    bool recent;
  };
  // DCStatsLifetime shows that the level is at least 1 and DCRecentStatsLifetime that the recent
  // flag is set, so the two booleans tell the flags a text gave. DC:1 raises the level and keeps
  // the recent flag, !R takes that flag away, and NONE leaves neither.
  const Case cases[] = {
      {nullptr, false, true},  // PublishFlags
      {"", false, true},       {"DC:1", true, true},
      {"DC:1!R", true, false}, {"DAEMONCORE:0", false, true},
      {"NONE", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    jovalin::Jovalin record;
    w.stats().Publish(record, c.text);
    EXPECT_EQ(c.lifetime, record.LookupExpr("DCStatsLifetime") != nullptr);
    EXPECT_EQ(c.recent, record.LookupExpr("DCRecentStatsLifetime") != nullptr);
  }
}

TEST(DaemonCoreStats, ReconfigurationTakesThePublishSettingsAndHorizons) {
  StatsWorld w(Settings{{"STATISTICS_TO_PUBLISH", "DC:1"},
                        {"STATISTICS_TO_PUBLISH_LIST", "DCDebugOuts"},
                        {"DCSTATISTICS_TIMESPANS", "1m:60 5m:300"}});
  DaemonCoreStats& stats = w.stats();
  stats.Reconfig();
  // The default 0x40000 stays and DC:1 adds level 1 as 0x10000, which makes 0x50000.
  EXPECT_EQ(0x50000, stats.PublishFlags);
  jovalin::Jovalin record;
  stats.Publish(record);
  // Level 2 lowered to the publish level for the entry named.
  EXPECT_NE(nullptr, record.LookupExpr("DCDebugOuts"));
  // DCPumpCycleCount is a level-2 entry like DCDebugOuts but is not on the list, so it stays out.
  // That shows the list lowers single entries and does not raise the level for all.
  EXPECT_EQ(nullptr, record.LookupExpr("DCPumpCycleCount"));
  ASSERT_TRUE(stats.Commands.getConfig());
  // Each NAME:SECONDS pair gives one horizon, in the order of the text. The size is asserted
  // because the lines below index into the list.
  ASSERT_EQ(2u, stats.Commands.getConfig()->horizons.size());
  EXPECT_EQ("1m", stats.Commands.getConfig()->horizons[0].horizon_name);
  EXPECT_EQ(300, stats.Commands.getConfig()->horizons[1].horizon_seconds);
}

TEST(DaemonCoreStats, DutyCycles) {
  StatsWorld w;
  DaemonCoreStats& stats = w.stats();
  // Flags 0 are enough for both duty cycles. Each call publishes again, so the ratio reflects the
  // probes as they are at that moment.
  auto duty = [&](const char* name) { return real_of(w.published(0), name); };
  // With no cycle recorded there is nothing to divide by, and the duty cycle is given as 0.
  EXPECT_EQ(0, duty("DaemonCoreDutyCycle"));
  EXPECT_EQ(0, duty("RecentDaemonCoreDutyCycle"));

  // Two cycles of one second, half a second of it waiting.
  stats.AddCycle(1.0);
  stats.AddCycle(1.0);
  stats.SelectWaittime.add(0.5);
  // The duty cycle is one minus waiting time over cycle time: 1 - 0.5 / 2.0 = 0.75. No tick has
  // passed, so the recent sums equal the lifetime ones.
  EXPECT_DOUBLE_EQ(0.75, duty("DaemonCoreDutyCycle"));
  EXPECT_DOUBLE_EQ(0.75, duty("RecentDaemonCoreDutyCycle"));

  // The whole window passes: no recent cycle, the lifetime ratio stays.
  const time_t start = 1700000000;
  stats.Tick(start);
  // The first Tick only sets the starting time, and a fixed time keeps the result free of the real
  // clock. Six quanta are more than the five slots of the window, so every slot is emptied.
  stats.Tick(start + 6 * stats.RecentWindowQuantum);
  EXPECT_EQ(0, stats.PumpCycle.recent.count);
  EXPECT_DOUBLE_EQ(0.75, duty("DaemonCoreDutyCycle"));
  EXPECT_EQ(0, duty("RecentDaemonCoreDutyCycle"));

  stats.AddCycle(1.0);
  stats.SelectWaittime.add(0.9);
  // Lifetime: 0.5 + 0.9 = 1.4 seconds of waiting over three one-second cycles. Recent: only the
  // last cycle counts, so 1 - 0.9 / 1.0 = 0.1, compared with a tolerance because of rounding.
  EXPECT_DOUBLE_EQ(1 - 1.4 / 3, duty("DaemonCoreDutyCycle"));
  EXPECT_NEAR(0.1, duty("RecentDaemonCoreDutyCycle"), 1e-12);

  // A recent wait beyond the recent cycles is no negative duty.
  stats.SelectWaittime.add(5);
  // The recent wait is now 5.9 seconds against one second of cycles, which would give -4.9; the
  // published value stops at 0.
  EXPECT_EQ(0, duty("RecentDaemonCoreDutyCycle"));
}

TEST(DaemonCoreStats, TickAdvancesTheWindowsByWholeQuanta) {
  StatsWorld w;
  DaemonCoreStats& stats = w.stats();
  const time_t start = 1700000000;
  stats.Count(stats.Signals, 3);
  EXPECT_EQ(start, stats.Tick(start));
  // One second short of the 240-second quantum, so no slot moves and the 3 is still recent.
  stats.Tick(start + 239);
  EXPECT_EQ(3, stats.Signals.recent);
  stats.Tick(start + 240);  // one quantum: the 3 move to the second slot
  stats.Count(stats.Signals, 4);
  EXPECT_EQ(7, stats.Signals.recent);
  stats.Tick(start + 240 * 5);  // four more: the slot of the 3 leaves the window
  // The 4 was counted one quantum after the 3, so it is now in the last of the five slots and
  // still recent. The lifetime value keeps both, 3 + 4 = 7.
  EXPECT_EQ(4, stats.Signals.recent);
  EXPECT_EQ(7, stats.Signals.value);
  EXPECT_EQ(start + 240 * 5, stats.StatsLastUpdateTime);
  EXPECT_EQ(start + 240 * 5, stats.RecentStatsTickTime);
  // Five quanta of 240 seconds have passed, which is also the full window of 1200.
  EXPECT_EQ(1200, stats.RecentStatsLifetime);
}

TEST(DaemonCoreStats, UnpublishRemovesEveryName) {
  StatsWorld w;
  DaemonCoreStats& stats = w.stats();
  stats.Reconfig();
  const int kinds[] = {0x400, 0x410, 0x600, 0x620, 0x900, 0x906, 0xA00, 0xA06};
  for (int kind : kinds) {
    // The name carries the kind in decimal, so 0x600 becomes probe1536, the name used below. The
    // bits 0x30000 set the publish level.
    ASSERT_NE(nullptr, stats.New("Kind", ("probe" + std::to_string(kind)).c_str(), kind | 0x30000));
  }
  stats.AddRuntime("probe1536", 0);  // the summary of doubles, 0x600
  stats.AddSample("sampled::name", 0, 2.5);
  { quarlo::ScopedRuntimeProbe timed("timed::section", 0); }
  stats.AddCycle(0.5);
  jovalin::Jovalin record;
  record.InsertInt("Kept", 1);
  // -1 sets every flag, so the debug texts are published too and Unpublish has to know those names
  // as well.
  stats.Publish(record, -1);
  // Without this lower bound, a Publish that wrote almost nothing would let the check after
  // Unpublish pass.
  ASSERT_GT(record.size(), 90u);
  stats.Unpublish(record);
  // Kept did not come from the statistics, so its survival shows that Unpublish removes only names
  // of its own.
  EXPECT_EQ("Kept=int:1\n", statstest::published(record));
}

int shared_calls = 0;
int shared_signal(int) { return ++shared_calls; }
void shared_timer() { ++shared_calls; }

TEST(DaemonCoreStats, HandlerProbes) {
  StatsWorld w;
  EXPECT_EQ(12, w.core->Register_Signal(12, "SIGUSR2", shared_signal, "shared handler"));
  ASSERT_GE(w.core->Schedule_Timer(0, shared_timer, "shared handler"), 0);
  ASSERT_GE(w.core->Schedule_Timer(0, do_nothing, "do_nothing"), 0);
  w.core->HandleSig(quarlo::SIG_OP_RAISE, 12);
  // One cycle delivers the signal and then fires both timers, which are due at once. The signal
  // comes first, so it creates the shared probe and gives it the Signal category; the timer of the
  // same name then adds to it. The attribute name drops the blank of the handler name.
  w.core->runOnce(0);
  EXPECT_EQ(2, shared_calls);

  const jovalin::Jovalin record = w.published(0x20000);
  // Two categories, one handler name: one probe under the first attribute.
  EXPECT_EQ(2, int_of(record, "DCSignal_sharedhandler"));
  EXPECT_GE(real_of(record, "DCSignal_sharedhandlerRuntime"), 0);
  EXPECT_EQ(nullptr, record.LookupExpr("DCTimer_sharedhandler"));
  EXPECT_EQ(1, int_of(record, "DCTimer_do_nothing"));
  EXPECT_EQ(1, int_of(record, "DCSignals"));
  // DCTimersFired counts both timers, including the one whose runtime went to the signal's probe.
  EXPECT_EQ(2, int_of(record, "DCTimersFired"));
  EXPECT_EQ(1, int_of(record, "DCPumpCycleCount"));
  // A level-2 entry: not at level 1.
  EXPECT_EQ(nullptr, w.published(0x10000).LookupExpr("DCTimer_do_nothing"));
}

TEST(DaemonCoreStats, ScopedRuntimeProbeMakesAFunctionProbe) {
  StatsWorld w;
  // The probe object ends with each pass, and its destructor adds one sample, so three passes give
  // a count of 3. The colons of the name are dropped from the attribute.
  for (int i = 0; i < 3; ++i) {
    quarlo::ScopedRuntimeProbe timed("ProcFamilyDirect::register_subfamily", 0x20000);
  }
  const jovalin::Jovalin record = w.published(0x20000);
  EXPECT_EQ(3, int_of(record, "DC_FuncProcFamilyDirectregister_subfamilyCount"));
  EXPECT_EQ(3, int_of(record, "RecentDC_FuncProcFamilyDirectregister_subfamilyCount"));
  EXPECT_GE(real_of(record, "DC_FuncProcFamilyDirectregister_subfamilyMax"), 0);
  // Flags 0x20000 with 0x103: a level-2 entry, not published at level 1.
  EXPECT_EQ(nullptr,
            w.published(0x10000).LookupExpr("DC_FuncProcFamilyDirectregister_subfamilyCount"));
}

// A probe looked up by name is added to only when it is of the kind the
// operation adds to; any other is left alone with AddToAnyProbe's line.
TEST(DaemonCoreStats, AddsReachOnlyProbesOfTheirKind) {
  StatsWorld w;
  quarlo_test::LogCapture log;
  DaemonCoreStats& stats = w.stats();
  stats.Reconfig();
  // The casts have to agree with the kinds given to New: 0x400 holds an int32, 0x410 an int64 and
  // 0x600 a summary. The compiler cannot check this.
  auto* counter =
      static_cast<quarlo::stats_windowed<int32_t>*>(stats.New("Kind", "counter", 0x400));
  auto* wide = static_cast<quarlo::stats_windowed<int64_t>*>(stats.New("Kind", "wide", 0x410));
  auto* summary = static_cast<quarlo::stats_summary_probe*>(stats.New("Kind", "summary", 0x600));
  ASSERT_TRUE(counter && wide && summary);

  stats.AddToAnyProbe("counter", 5);
  stats.AddToAnyProbe("wide", 6);
  stats.AddToAnyProbe("Commands", 2);
  stats.AddToProbe("counter", 1);
  stats.AddToProbe("wide", int64_t{5000000000});
  stats.AddToEmaRateProbe("Commands", 3);
  stats.AddRuntime("summary", quarlo::hires_clock_seconds());
  stats.AddSample("summary", 0, 2.0);
  EXPECT_EQ(6, counter->value);
  EXPECT_EQ(6, counter->window.head_item());
  // 6 + 5000000000 does not fit in 32 bits, so this also shows that the wide probe adds in 64
  // bits.
  EXPECT_EQ(5000000006, wide->value);
  EXPECT_EQ(5, stats.Commands.value);
  EXPECT_EQ(2, summary->count);

  // From here on every add goes to a probe of the wrong kind. The log is emptied first so that the
  // lines found below come from these calls.
  log.clear();
  const auto before_pump = stats.PumpCycle.value;
  stats.AddToAnyProbe("SelectWaittime", 3);
  stats.AddToProbe("summary", 4);
  stats.AddToEmaRateProbe("counter", 7);
  stats.AddRuntime("Signals", quarlo::hires_clock_seconds());
  stats.AddSample("PumpCycle", 0, 9.0);
  stats.AddRuntimeSample("UdpQueueDepth", 0, quarlo::hires_clock_seconds());
  w.core->AddRuntimeSample("summary", 0, 1.0);
  // The line has the same form whichever operation was refused, and the amount is printed as a
  // whole number: a runtime that has only just begun shows as 0. The code at the end need not be
  // the kind passed to New: summary was made with 0x600 and is reported as 0x206.
  EXPECT_TRUE(log.has_line(
      "AddToAnyProbe(SelectWaittime) add of 3 failed because of a 0x406 is invalid case"));
  EXPECT_TRUE(
      log.has_line("AddToAnyProbe(summary) add of 4 failed because of a 0x206 is invalid case"));
  EXPECT_TRUE(
      log.has_line("AddToAnyProbe(counter) add of 7 failed because of a 0x401 is invalid case"));
  EXPECT_TRUE(
      log.has_line("AddToAnyProbe(Signals) add of 0 failed because of a 0x401 is invalid case"));
  EXPECT_TRUE(
      log.has_line("AddToAnyProbe(PumpCycle) add of 9 failed because of a 0x400 is invalid case"));
  EXPECT_TRUE(log.has_line(
      "AddToAnyProbe(UdpQueueDepth) add of 0 failed because of a 0x101 is invalid case"));
  EXPECT_TRUE(
      log.has_line("AddToAnyProbe(summary) add of 1 failed because of a 0x206 is invalid case"));
  EXPECT_EQ(0.0, stats.SelectWaittime.value);
  EXPECT_EQ(6, counter->value);
  EXPECT_EQ(0, stats.Signals.value);
  EXPECT_EQ(before_pump, stats.PumpCycle.value);
  EXPECT_EQ(0, stats.UdpQueueDepth.value);
  EXPECT_EQ(2, summary->count);
}

TEST(DaemonCoreStats, LookupsReachTheNameResolutionSummaries) {
  StatsWorld w;
  // The last argument is the time in seconds that the prepared answer is said to take. 0.5 counts
  // as fast and 3.0 as slow. The failed lookup goes into the total and the failures but into
  // neither speed class, although it is the shortest.
  w.addresses.answer("localhost", {"127.0.0.1"}, "localhost", 0.5);
  w.addresses.answer("slow.test", {"127.0.0.2"}, "slow.test", 3.0);
  w.addresses.fail("missing.test", EAI_NONAME, 0.25);
  const addrinfo hints = quarlo::default_lookup_hints();
  for (const char* name : {"localhost", "slow.test", "missing.test"}) {
    quarlo::addrinfo_cursor answer;
    quarlo::ipv6_getaddrinfo(name, nullptr, answer, hints);
  }
  const jovalin::Jovalin record = w.published(0x20000);
  const struct {
    const char* name;
    int64_t count;
    double seconds;
  } rows[] = {{"DCNameResolve", 3, 3.75},
              {"DCNameResolveFast", 1, 0.5},
              {"DCNameResolveSlow", 1, 3.0},
              {"DCNameResolveFail", 1, 0.25}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.count, int_of(record, row.name));
    EXPECT_DOUBLE_EQ(row.seconds, real_of(record, (std::string(row.name) + "Runtime").c_str()));
    // No tick has happened, so the recent counts equal the lifetime ones.
    EXPECT_EQ(row.count, int_of(record, ("Recent" + std::string(row.name)).c_str()));
  }
}

TEST(DaemonCoreStats, FileSyncSummary) {
  StatsWorld w;
  EXPECT_EQ(0, quarlo::fsync_statistics.count);  // cleared with the pool
  // The second argument is a start time. Moving it back by 0.25 makes the runtime at least that
  // long, and the time until the call returns adds a little more, hence the check for at least
  // 0.25.
  w.stats().AddRuntime("DCfsync", quarlo::hires_clock_seconds() - 0.25);
  const jovalin::Jovalin record = w.published(0x20000);
  EXPECT_EQ(1, int_of(record, "DCfsync"));
  EXPECT_GE(real_of(record, "DCfsyncRuntime"), 0.25);
  // The probe found by the name DCfsync is the process-wide object itself and not a copy, so the
  // sample shows up here too.
  EXPECT_EQ(1, quarlo::fsync_statistics.count);
}

using DaemonCoreStatsDeathTest = testing::Test;

// Each world is made inside the child process, so the parent's globals stay as they were. The same
// kind of call returns null for a subsystem without statistics; for SCHEDD an unsupported kind is
// fatal. regex_quoted is needed because EXPECT_EXIT reads the text as a pattern and the second
// message contains dots.
TEST(DaemonCoreStatsDeathTest, FatalSettingsAndKinds) {
  EXPECT_EXIT(
      {
        StatsWorld w;
        w.stats().New("Command", "X", 0x0700);
      },
      testing::ExitedWithCode(4), quarlo_test::regex_quoted("unsupported probe type"));
  EXPECT_EXIT(
      {
        StatsWorld w(Settings{{"DCSTATISTICS_TIMESPANS", "junk"}});
        w.core->reloadConfig();
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted(
          "Error in DCSTATISTICS_TIMESPANS=junk: expecting NAME1:SECONDS1 NAME2:SECONDS2 ..."));
}

}  // namespace
}  // namespace daemon_core_stats_test
