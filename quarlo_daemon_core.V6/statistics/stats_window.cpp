// The recent window's settings: the quantum chain of knobs and the window
// rounded up to whole quanta.
#include <algorithm>
#include <climits>

#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

int daemon_stats_window_quantum() {
  // INT_MAX stands for "not set" in the two daemon-core knobs.
  int quantum = config_int("STATISTICS_WINDOW_QUANTUM_DAEMONCORE", INT_MAX, 1, INT_MAX);
  if (quantum < INT_MAX) return quantum;
  quantum = config_int("STATISTICS_WINDOW_QUANTUM_DC", INT_MAX, 1, INT_MAX);
  if (quantum < INT_MAX) return quantum;
  return config_int("STATISTICS_WINDOW_QUANTUM", 240, 1, 1000000000);
}

int32_t stats_window_rounded_up(int64_t window, int64_t quantum) {
  if (quantum < 1) quantum = 1;
  const int64_t padded = window + quantum - 1;
  return static_cast<int32_t>(std::clamp<int64_t>(padded - padded % quantum, INT32_MIN, INT32_MAX));
}

bool subsystem_keeps_daemon_stats(int subsystem_type) {
  switch (subsystem_type) {
    case SUBSYSTEM_TYPE_MASTER:
    case SUBSYSTEM_TYPE_COLLECTOR:
    case SUBSYSTEM_TYPE_NEGOTIATOR:
    case SUBSYSTEM_TYPE_SCHEDD:
    case SUBSYSTEM_TYPE_STARTD: return true;
    default: return false;
  }
}

int32_t DaemonCoreStats::windowSlots() const {
  return std::max<int32_t>(1, RecentWindowMax / std::max<int32_t>(1, RecentWindowQuantum));
}

}  // namespace quarlo
