// The statistics block: its pool entries, the recent-window clock,
// reconfiguration and publication.
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/statistics/summary_views.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/ipv6_addrinfo.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/stats/stats_clock.h"
#include "quarlo_utils/stats/stats_publish_config.h"

namespace quarlo {

namespace {

// Each item is a label and its length in seconds: 4 minutes are 240, 20 minutes 1200 and 4 hours
// 14400.
constexpr const char* kDefaultTimespans = "4m:240 20m:1200 4h:14400";

// How a row of the block's table enters the pool: as the probe's own entry,
// as another publish-only view of it, or as its debug text.
enum class EntryRole { probe, view, debug };

// The probe's type is erased here, so probe, kind, ops and debug_publish must all come from the
// same type. block_row and value_row ensure that by taking them from one template argument.
struct BlockEntryRow {
  const char* name;
  void* probe;
  int32_t kind;
  const stats_probe_ops* ops;
  StatisticsPool::PublishFn debug_publish;
  const char* attr;
  int32_t flags;
  EntryRole role;
};

// Gives a probe's publish_debug the plain function shape the pool calls. The cast holds only
// because block_row pairs this instance with a probe of the same P.
template <class P>
void publish_debug_text(void* probe, jovalin::Jovalin& record, const char* name, int32_t flags) {
  static_cast<const P*>(probe)->publish_debug(record, name, flags);
}

// One row per kind of probe of the block.
template <class P>
BlockEntryRow block_row(const char* name, P& probe, const char* attr, int32_t flags,
                        EntryRole role = EntryRole::probe) {
  return {name, &probe, P::probe_kind, &P::probe_ops(), &publish_debug_text<P>, attr, flags, role};
}

// Leaves debug_publish null, so P needs no publish_debug of its own. Such a row must not take the
// debug role, whose entries are published through that pointer.
template <class P>
BlockEntryRow value_row(const char* name, P& probe, const char* attr, int32_t flags,
                        EntryRole role = EntryRole::probe) {
  return {name, &probe, P::probe_kind, &P::probe_ops(), nullptr, attr, flags, role};
}

// Lets the register methods run again after a second Init without adding an entry twice.
bool pool_has(const StatisticsPool& pool, const char* name) {
  return pool.findProbe(name) != nullptr;
}

}  // namespace

DaemonCoreStats::DaemonCoreStats() = default;
DaemonCoreStats::~DaemonCoreStats() = default;

// Clear comes first, then the window falls back to a single quantum until Reconfig reads the
// configured one. The last clearAll also resets the process-wide probes, which may have counted
// before they joined the pool.
void DaemonCoreStats::Init(bool enable) {
  Clear();
  enabled = enable;
  RecentWindowQuantum = RecentWindowMax = daemon_stats_window_quantum();
  // All bits set, so until Reconfig runs a plain Publish shows everything these flags can select.
  PublishFlags = -1;
  // Leaves before any entry is made, which keeps the pool empty while statistics are off.
  if (!enabled) return;
  registerBlockEntries();
  registerProcessWideEntries();
  Pool.clearAll();
}

void DaemonCoreStats::registerBlockEntries() {
  using R = EntryRole;
  // Several rows may share one probe: SelectWaittime and RecentSelectWaittime point at the same
  // member and differ only in name, attribute, flags and role. Each probe has exactly one row with
  // the probe role, and the others are views.
  const BlockEntryRow rows[] = {
      block_row("SelectWaittime", SelectWaittime, "DCSelectWaittime", 0x10001),
      block_row("RecentSelectWaittime", SelectWaittime, "RecentDCSelectWaittime", 0x50002, R::view),
      block_row("SignalRuntime", SignalRuntime, "DCSignalRuntime", 0x10001),
      block_row("RecentSignalRuntime", SignalRuntime, "RecentDCSignalRuntime", 0x50002, R::view),
      block_row("TimerRuntime", TimerRuntime, "DCTimerRuntime", 0x10001),
      block_row("RecentTimerRuntime", TimerRuntime, "RecentDCTimerRuntime", 0x50002, R::view),
      block_row("SocketRuntime", SocketRuntime, "DCSocketRuntime", 0x10001),
      block_row("RecentSocketRuntime", SocketRuntime, "RecentDCSocketRuntime", 0x50002, R::view),
      block_row("PipeRuntime", PipeRuntime, "DCPipeRuntime", 0x10001),
      block_row("RecentPipeRuntime", PipeRuntime, "RecentDCPipeRuntime", 0x50002, R::view),
      block_row("Signals", Signals, "DCSignals", 0x10001),
      block_row("RecentSignals", Signals, "RecentDCSignals", 0x50002, R::view),
      value_row("TimersFired", TimersFired, "DCTimersFired", 0x10001),
      value_row("TimersFiredPeak", TimersFired, "DCTimersFiredPeak", 0x10002, R::view),
      block_row("SockMessages", SockMessages, "DCSockMessages", 0x10001),
      block_row("RecentSockMessages", SockMessages, "RecentDCSockMessages", 0x50002, R::view),
      block_row("PipeMessages", PipeMessages, "DCPipeMessages", 0x10001),
      block_row("RecentPipeMessages", PipeMessages, "RecentDCPipeMessages", 0x50002, R::view),
      block_row("DebugOuts", DebugOuts, "DCDebugOuts", 0x20001),
      block_row("RecentDebugOuts", DebugOuts, "RecentDCDebugOuts", 0x60002, R::view),
      block_row("PumpCycle", PumpCycle, "DCPumpCycle", 0x20001),
      block_row("RecentPumpCycle", PumpCycle, "RecentDCPumpCycle", 0x60002, R::view),
      value_row("UdpQueueDepth", UdpQueueDepth, "DCUdpQueueDepth", 0x10001),
      value_row("UdpQueueDepthPeak", UdpQueueDepth, "DCUdpQueueDepthPeak", 0x10002, R::view),
      value_row("Commands", Commands, "DCCommands", 0x10303),
  };
  for (const BlockEntryRow& row : rows) {
    if (pool_has(Pool, row.name)) continue;
    const stats_probe_ops& ops = *row.ops;
    // Only the probe's own row brings the functions that advance, clear and resize it. A view
    // brings just publish and unpublish, so a shared probe is not moved along once for each of its
    // names.
    if (row.role == EntryRole::probe) {
      Pool.addProbeEntry(row.name, row.kind, row.probe, false, row.attr, row.flags, ops.publish,
                         ops.unpublish, ops.advance, ops.clear, ops.set_window, ops.destroy);
    } else {
      Pool.addPublishEntry(row.name, row.kind, row.probe, false, row.attr, row.flags, ops.publish,
                           ops.unpublish);
    }
  }
}

// These summaries live outside this object and are shared by the whole process; the pool only
// points at them. The debug texts of the block's own probes follow.
void DaemonCoreStats::registerProcessWideEntries() {
  if (!pool_has(Pool, "DCfsync")) {
    // With neither an advance nor a window function, this summary is left alone by Tick and
    // SetWindowSize.
    Pool.addProbeEntry("DCfsync", PROBE_KIND_SUMMARY_PROBE, &fsync_statistics, false, nullptr,
                       0x4020000, publish_fsync_summary, unpublish_summary_probe, nullptr,
                       clear_fsync_summary, nullptr, nullptr);
  }
  name_resolve_stats& lookups = name_resolution_stats();
  using Lookups = stats_windowed<stats_summary>;
  const struct {
    const char* name;
    Lookups* probe;
  } resolve_rows[] = {{"DCNameResolve", &lookups.all},
                      {"DCNameResolveFast", &lookups.fast},
                      {"DCNameResolveSlow", &lookups.slow},
                      {"DCNameResolveFail", &lookups.fail}};
  // The four lookup summaries have the same type, so one set of functions serves them all.
  const stats_probe_ops& ops = Lookups::probe_ops();
  for (const auto& row : resolve_rows) {
    if (pool_has(Pool, row.name)) continue;
    Pool.addProbeEntry(row.name, Lookups::probe_kind, row.probe, false, nullptr, 0x2010F,
                       ops.publish, ops.unpublish, ops.advance, ops.clear, ops.set_window,
                       ops.destroy);
  }

  // The debug texts come last, as in the table.
  using R = EntryRole;
  const BlockEntryRow debug_rows[] = {
      block_row("SelectWaittimeDebug", SelectWaittime, "DCSelectWaittimeDebug", 0x90080, R::debug),
      block_row("SignalRuntimeDebug", SignalRuntime, "DCSignalRuntimeDebug", 0x90080, R::debug),
      block_row("TimerRuntimeDebug", TimerRuntime, "DCTimerRuntimeDebug", 0x90080, R::debug),
      block_row("SocketRuntimeDebug", SocketRuntime, "DCSocketRuntimeDebug", 0x90080, R::debug),
      block_row("PipeRuntimeDebug", PipeRuntime, "DCPipeRuntimeDebug", 0x90080, R::debug),
      block_row("SignalsDebug", Signals, "DCSignalsDebug", 0x90080, R::debug),
      block_row("SockMessagesDebug", SockMessages, "DCSockMessagesDebug", 0x90080, R::debug),
      block_row("PipeMessagesDebug", PipeMessages, "DCPipeMessagesDebug", 0x90080, R::debug),
      block_row("DebugOutsDebug", DebugOuts, "DCDebugOutsDebug", 0xA0080, R::debug),
      block_row("PumpCycleDebug", PumpCycle, "DCPumpCycleDebug", 0xA0080, R::debug),
  };
  for (const BlockEntryRow& row : debug_rows) {
    if (pool_has(Pool, row.name)) continue;
    // Publishes through debug_publish instead of the type's usual publish, but removes the text
    // with the usual unpublish.
    Pool.addPublishEntry(row.name, row.kind, row.probe, false, row.attr, row.flags,
                         row.debug_publish, row.ops->unpublish);
  }
}

// Restarts the clock together with the probes, so that the published lifetimes match what the
// probes hold. Window size, publish flags and the timespans stay.
void DaemonCoreStats::Clear() {
  InitTime = quarlo_platform::wall_clock_seconds();
  StatsLifetime = StatsLastUpdateTime = RecentStatsTickTime = RecentStatsLifetime = 0;
  Pool.clearAll();
}

// The order matters: the window is settled before the slots are sized, and PublishFlags before the
// name list that uses it.
void DaemonCoreStats::Reconfig() {
  // A result of -1 means no window of its own was given, and the general setting is asked. A 0 is
  // kept as a window of 0.
  int window = config_int("DCSTATISTICS_WINDOW_SECONDS", -1, -1, INT32_MAX);
  if (window < 0) window = config_int("STATISTICS_WINDOW_SECONDS", 1200, 1, INT32_MAX);
  const int quantum = daemon_stats_window_quantum();
  RecentWindowQuantum = quantum;
  // With a quantum of 240, a window of 1000 becomes 1200, or five slots; 1200 stays as it is.
  RecentWindowMax = stats_window_rounded_up(window, quantum);

  // Set anew each time, so flags from an earlier configuration do not linger once
  // STATISTICS_TO_PUBLISH is removed. With this value alone Publish writes the recent lifetime but
  // not DCStatsLifetime.
  PublishFlags = 0x40000;
  std::string to_publish;
  if (config_string_into("STATISTICS_TO_PUBLISH", to_publish)) {
    PublishFlags = parse_stats_publish_flags(to_publish.c_str(), "DC", "DAEMONCORE", 0x40000);
  }
  SetWindowSize(RecentWindowMax);

  std::string names;
  if (config_string_into("STATISTICS_TO_PUBLISH_LIST", names)) {
    Pool.setVerbosityForNames(names.c_str(), PublishFlags, true);
  }

  std::string timespans;
  config_string_into("DCSTATISTICS_TIMESPANS", timespans, kDefaultTimespans);
  classy_counted_ptr<stats_ema_config> config;
  std::string error;
  // Parsed into a local first; text that cannot be parsed stops the daemon before EmaConfig or
  // Commands changes.
  if (!build_ema_config_from_text(timespans.c_str(), config, error)) {
    EXCEPT("Error in DCSTATISTICS_TIMESPANS=%s: %s", timespans.c_str(), error.c_str());
  }
  EmaConfig = config;
  // Commands is given the same counted configuration that EmaConfig holds, so the two are set
  // together.
  Commands.setConfig(EmaConfig);
}

// RecentWindowMax must be stored first because windowSlots reads it. With 1200 seconds and a
// quantum of 240 the pool gets 5 slots and a quantum of 1, so its own division still gives 5. The
// seconds are not rounded here; Reconfig does that beforehand.
void DaemonCoreStats::SetWindowSize(int seconds) {
  RecentWindowMax = seconds;
  // The pool divides by the quantum; the slots are worked out here so that
  // no window is left without one.
  Pool.setWindowSizeAll(windowSlots(), 1);
}

// Copies the times into a clock state, lets advance_stats_clock move it, and copies them back. A
// caller passing 0 gets the wall-clock time that was used.
time_t DaemonCoreStats::Tick(time_t now) {
  if (now == 0) now = static_cast<time_t>(quarlo_platform::wall_clock_seconds());
  stats_clock_state clock;
  clock.last_update = StatsLastUpdateTime;
  clock.recent_tick = RecentStatsTickTime;
  clock.recent_lifetime = static_cast<int32_t>(RecentStatsLifetime);
  clock.lifetime = StatsLifetime;
  const int32_t quanta =
      advance_stats_clock(now, RecentWindowMax, RecentWindowQuantum, InitTime, clock);
  StatsLastUpdateTime = clock.last_update;
  RecentStatsTickTime = clock.recent_tick;
  RecentStatsLifetime = clock.recent_lifetime;
  StatsLifetime = clock.lifetime;
  // Quanta are whole window slots. When none has passed, the times are still updated but the
  // recent windows stay where they are.
  if (quanta != 0) Pool.advanceAll(quanta);
  return now;
}

// The flags choose which times are written, while both duty cycles are written whatever the flags.
// With 0x50000, for example, the two lifetimes appear, but not the last update, the tick time or
// the window size.
void DaemonCoreStats::Publish(jovalin::Jovalin& record, int flags) {
  if (!enabled) return;
  if (flags & 0x30000) {
    record.SetAttrInt64("DCStatsLifetime", StatsLifetime);
    if (flags & 0x20000) record.SetAttrInt64("DCStatsLastUpdateTime", StatsLastUpdateTime);
  }
  if (flags & 0x40000) {
    record.SetAttrInt64("DCRecentStatsLifetime", RecentStatsLifetime);
    if (flags & 0x20000) {
      record.SetAttrInt64("DCRecentStatsTickTime", RecentStatsTickTime);
      record.SetAttrInt("DCRecentWindowMax", RecentWindowMax);
    }
  }
  double duty = 0;
  // Duty is the share of cycle time not spent waiting: 10 seconds of cycles with 7 of waiting give
  // 0.3. The sum is tested as well as the count, so a near-zero total is never divided by.
  if (PumpCycle.value.count > 0 && PumpCycle.value.sum > 1e-9) {
    duty = 1.0 - SelectWaittime.value / PumpCycle.value.sum;
  }
  record.SetAttrReal("DaemonCoreDutyCycle", duty);
  double recent_duty = 0;
  if (PumpCycle.recent.count != 0) {
    // Guarded by the count alone, so the sum may be 0 here. The negated test that follows also
    // catches NaN, for which a plain comparison with 0 would be false.
    recent_duty = 1.0 - SelectWaittime.recent / PumpCycle.recent.sum;
    // A recent sum of 0 gives -inf or NaN: no duty either way.
    if (!(recent_duty > 0)) recent_duty = 0;
  }
  record.SetAttrReal("RecentDaemonCoreDutyCycle", recent_duty);
  Pool.publishAll(record, flags);
}

// The text applies to this one call; PublishFlags keeps its value.
void DaemonCoreStats::Publish(jovalin::Jovalin& record, const char* config) {
  int flags = PublishFlags;
  if (config && *config) flags = parse_stats_publish_flags(config, "DC", "DAEMONCORE", 0x40000);
  Publish(record, flags);
}

// Removes every attribute Publish can set, whatever flags it was called with, since the record may
// have been filled under other flags. It does not ask for enabled, and a new attribute in Publish
// needs its name added to this list.
void DaemonCoreStats::Unpublish(jovalin::Jovalin& record) {
  for (const char* name : {"DCStatsLifetime", "DCStatsLastUpdateTime", "DCRecentStatsLifetime",
                           "DCRecentStatsTickTime", "DCRecentWindowMax", "DaemonCoreDutyCycle",
                           "RecentDaemonCoreDutyCycle"}) {
    record.DeleteAttr(name);
  }
  Pool.unpublishAll(record);
}

}  // namespace quarlo
