/*
 * Samples the daemon's own process on a periodic timer and keeps the latest figures in the
 * record's fields. Each tick collects first, then moves the statistics on to the sample's time,
 * then counts the log lines written since the tick before. Exporting takes no sample of its own:
 * it copies whatever the last collection left, or the initial values before the first.
 */
#include "quarlo_daemon_core.V6/statistics/self_monitor.h"

#include <memory>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_procapi/procapi.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Saturates instead of wrapping to a negative size: 3000000000 KiB is reported as 2147483647.
int32_t kib_as_int32(uint32_t kib) {
  return kib > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(kib);
}

}  // namespace

int SelfMonitorRecord::EnableMonitoring() {
  const int quantum = daemon_stats_window_quantum();
  // Keeps a repeated call from registering a second timer, whose id would overwrite the first and
  // leave that one impossible to cancel.
  if (monitoring_enabled) return quantum;
  monitoring_enabled = true;
  timer_id = core.Schedule_PeriodicServiceTimer(
      0, static_cast<unsigned>(quantum),
      static_cast<DaemonCoreInterface::ServiceTimerHandler>(&SelfMonitorRecord::self_monitor_tick),
      "self_monitor", this);
  return timer_id;
}

void SelfMonitorRecord::DisableMonitoring() {
  if (!monitoring_enabled) return;
  monitoring_enabled = false;
  core.Unschedule_Timer(timer_id);
  timer_id = -1;
}

void SelfMonitorRecord::CollectData() {
  last_sample_time = quarlo_platform::wall_clock_seconds();
  dprintf(D_FULLDEBUG, "Getting monitoring info for pid %d\n", core.getpid());

  ProcessSample* sample = nullptr;
  int status = 0;
  const int failed = ProcAPI::getProcInfo(core.getpid(), sample, status);
  // Takes ownership before the result is checked, so a sample handed back along with a failure is
  // freed too. On failure the process figures keep their previous values.
  std::unique_ptr<ProcessSample> owned(sample);
  if (failed == 0 && sample) {
    cpu_usage = sample->cpuusage;
    image_size = kib_as_int32(sample->image_kib);
    resident_set_size = kib_as_int32(sample->rss_kib);
    user_cpu_time = sample->user_time;
    sys_cpu_time = sample->sys_time;
    age = sample->age;
  }

  registered_socket_count = core.socketsInUse();
  const KeyCache* sessions = SecMan::sessionCache();
  security_session_count = sessions ? sessions->sessionCount() : 0;

  int depth = 0;
  // When the host has no depth to give, the gauge keeps its last value rather than dropping to 0.
  if (core.udpCommandQueueDepth(depth)) daemon_stats.SetValue(daemon_stats.UdpQueueDepth, depth);
}

void SelfMonitorRecord::self_monitor_tick() {
  CollectData();
  DaemonCoreStats& stats = daemon_stats;
  stats.Tick(static_cast<time_t>(last_sample_time));
  // Only the lines since the previous tick: the count is a running total.
  const int total = dprintf_message_count();
  // Unsigned subtraction stays right when the running total wraps: from 2147483647 to -2147483648
  // is one line.
  const int32_t since = static_cast<int32_t>(static_cast<uint32_t>(total) -
                                             static_cast<uint32_t>(messages_at_last_tick));
  messages_at_last_tick = total;
  stats.Count(stats.DebugOuts, since);
}

// The CPU times go out only when verbose; the detected cores and memory come from the settings,
// with 1 and 0 as defaults.
bool SelfMonitorRecord::ExportData(jovalin::Jovalin* record, bool verbose) const {
  if (!record) return false;
  record->SetAttrInt64("MonitorSelfTime", last_sample_time);
  record->SetAttrReal("MonitorSelfCPUUsage", cpu_usage);
  record->SetAttrInt("MonitorSelfImageSize", image_size);
  record->SetAttrInt("MonitorSelfResidentSetSize", resident_set_size);
  record->SetAttrInt("MonitorSelfAge", age);
  record->SetAttrInt("MonitorSelfRegisteredSocketCount", registered_socket_count);
  record->SetAttrInt("MonitorSelfSecuritySessions", security_session_count);
  record->SetAttrInt("DetectedCpus", config_int("DETECTED_CORES", 1));
  record->SetAttrInt("DetectedMemory", config_int("DETECTED_MEMORY", 0));
  if (verbose) {
    record->SetAttrInt("MonitorSelfSysCpuTime", sys_cpu_time);
    record->SetAttrInt("MonitorSelfUserCpuTime", user_cpu_time);
  }
  return true;
}

}  // namespace quarlo
