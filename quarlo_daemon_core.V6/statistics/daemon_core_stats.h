// The daemon core's statistics: how long the loop waits and how long its
// handler groups run, how many messages of each kind it handles, how busy
// it is, and a run-time summary per registered handler, all kept in one
// probe pool that publishes them into the daemon's record.
//
// The probes of the block are members (the loop updates them through the
// small helpers below); the pool also shows the process-wide name-lookup
// and file-sync summaries, and owns every probe New and AddSample make.
//
// Invariants: with enabled false nothing is recorded or published and the
// pool stays empty; RecentWindowQuantum is at least 1 second; every window
// has at least one slot, whatever the configured window (a window of 0
// still publishes RecentWindowMax 0).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "quarlo_utils/stats/classy_counted_ptr.h"
#include "quarlo_utils/stats/generic_stats.h"
#include "quarlo_utils/stats/statistics_pool.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// The seconds per window slot: STATISTICS_WINDOW_QUANTUM_DAEMONCORE, else
// STATISTICS_WINDOW_QUANTUM_DC, else STATISTICS_WINDOW_QUANTUM.
int daemon_stats_window_quantum();

// window rounded up to a multiple of quantum, in 64 bits and clamped to the
// int32 range.
int32_t stats_window_rounded_up(int64_t window, int64_t quantum);

// The subsystem types whose daemons keep statistics: MASTER, COLLECTOR,
// NEGOTIATOR, SCHEDD and STARTD.
bool subsystem_keeps_daemon_stats(int subsystem_type);

// The name a command's run-time probe goes by: its name in the command
// table, else "command <number>".
std::string command_statistics_name(int command);

// The kind and flags the tables register handler probes with: a summary of
// run times, published at level 2 as a count and a run time.
constexpr int DC_HANDLER_PROBE_FLAGS = 0x1020600;

class DaemonCoreStats {
 public:
  DaemonCoreStats();
  ~DaemonCoreStats();
  DaemonCoreStats(const DaemonCoreStats&) = delete;
  DaemonCoreStats& operator=(const DaemonCoreStats&) = delete;

  void Init(bool enable);
  void Clear();
  void Reconfig();
  void SetWindowSize(int seconds);
  // Moves the recent windows along to now (0: the wall clock); now.
  time_t Tick(time_t now = 0);

  // The pool publishes through its own cursors, hence not const.
  void Publish(jovalin::Jovalin& record) { Publish(record, PublishFlags); }
  void Publish(jovalin::Jovalin& record, int flags);
  // With the flags a STATISTICS_TO_PUBLISH-style text gives, PublishFlags
  // for a null or empty one.
  void Publish(jovalin::Jovalin& record, const char* config);
  void Unpublish(jovalin::Jovalin& record);

  // The pooled probe under name, made when there is none; null while off.
  void* New(const char* category, const char* name, int kind_and_flags);
  // Adds now - start to the run-time summary under name; now (the
  // high-resolution clock).
  double AddRuntime(const char* name, double start);
  // Adds now - start to the summary under name, made when missing; now.
  double AddRuntimeSample(const char* name, int flags, double start);
  double AddSample(const char* name, int flags, double value);
  // A timed section (ScopedRuntimeProbe): merges one sample of seconds into
  // the recent-window summary under name, made as "DC_Func" + name.
  void AddFunctionRuntime(const char* name, int flags, double seconds);
  void AddToAnyProbe(const char* name, int value);
  void AddToProbe(const char* name, int value);
  void AddToProbe(const char* name, int64_t value);
  void AddToEmaRateProbe(const char* name, int value);

  // ---- what the loop and the self-monitor report ----
  // Adds the seconds since `since` to a group's time; now.
  double AddGroupTime(stats_windowed<double>& probe, double since);
  void Count(stats_windowed<int32_t>& probe, int32_t n = 1);
  void SetValue(stats_value_and_peak& probe, int32_t value);
  void AddCycle(double seconds);
  void CountCommand();

  bool isEnabled() const { return enabled; }
  // Slots of every window: RecentWindowMax / RecentWindowQuantum, at least 1.
  int32_t windowSlots() const;

  int64_t StatsLifetime = 0;
  int64_t StatsLastUpdateTime = 0;
  int64_t RecentStatsLifetime = 0;

  stats_windowed<double> SelectWaittime;
  stats_windowed<double> SignalRuntime;
  stats_windowed<double> TimerRuntime;
  stats_windowed<double> SocketRuntime;
  stats_windowed<double> PipeRuntime;
  stats_windowed<int32_t> Signals;
  stats_value_and_peak TimersFired;
  stats_windowed<int32_t> SockMessages;
  stats_windowed<int32_t> PipeMessages;
  stats_windowed<int32_t> DebugOuts;
  // Wake-ups of the loop; neither pooled nor published.
  stats_windowed<int32_t> AsyncPipe;
  stats_value_and_peak UdpQueueDepth;
  stats_windowed<stats_summary> PumpCycle;
  stats_ema_rate<int32_t> Commands;

  StatisticsPool Pool;
  classy_counted_ptr<stats_ema_config> EmaConfig;

  int64_t InitTime = 0;
  int64_t RecentStatsTickTime = 0;
  int32_t RecentWindowMax = 0;
  int32_t RecentWindowQuantum = 1;
  int32_t PublishFlags = -1;
  bool enabled = false;

 private:
  void registerBlockEntries();
  void registerProcessWideEntries();
  // The probe under name when it is of kind; logs AddToAnyProbe's line for
  // a probe of another kind. Null when absent or of another kind.
  void* probeOfKind(const char* name, int32_t kind, int value);
};

}  // namespace quarlo
