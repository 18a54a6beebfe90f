// SelfMonitorRecord: samples the daemon's own process (CPU, memory, age,
// sockets, security sessions) on the "self_monitor" timer, ticks the
// statistics' recent windows with each sample, and exports the figures
// into the daemon's record.
#pragma once

#include <cstdint>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class DaemonCoreStats;

// What the self-monitor asks of the rooms above it: the timers, the process
// id, the sockets the daemon holds, and the UDP command socket's queue. The
// daemon core answers it; the statistics, of this room, are handed in.
class SelfMonitorHost {
 public:
  virtual int Schedule_PeriodicServiceTimer(unsigned delay, unsigned period,
                                            DaemonCoreInterface::ServiceTimerHandler handler,
                                            const char* description, Service* service) = 0;
  virtual int Unschedule_Timer(int id) = 0;
  virtual int getpid() const = 0;
  virtual int socketsInUse() const = 0;
  // The UDP command socket's queued bytes; false when the daemon has none
  // worth counting.
  virtual bool udpCommandQueueDepth(int& depth) const = 0;

 protected:
  ~SelfMonitorHost() = default;
};

class SelfMonitorRecord : public Service {
 public:
  SelfMonitorRecord(SelfMonitorHost& host, DaemonCoreStats& stats)
      : core(host), daemon_stats(stats) {}

  // Registers the periodic timer (once); the period, the statistics quantum.
  int EnableMonitoring();
  void DisableMonitoring();
  void CollectData();
  // False for a null record.
  bool ExportData(jovalin::Jovalin* record, bool verbose) const;
  // The timer's handler: a sample, a tick of the statistics, and the lines
  // logged since the previous tick added to DebugOuts.
  void self_monitor_tick();

  int64_t last_sample_time = -1;
  double cpu_usage = -1.0;
  int32_t image_size = 0;         // KiB
  int32_t resident_set_size = 0;  // KiB
  int32_t user_cpu_time = -1;     // seconds
  int32_t sys_cpu_time = -1;
  int32_t age = -1;
  int32_t registered_socket_count = 0;
  int32_t security_session_count = 0;
  int timer_id = -1;
  bool monitoring_enabled = false;

 private:
  SelfMonitorHost& core;
  DaemonCoreStats& daemon_stats;
  // The logging core's message count at the previous tick.
  int messages_at_last_tick = 0;
};

}  // namespace quarlo
