/*
 * Keeps the server's process-wide probes and hands them to a statistics pool by address, so the
 * pool sees each later change. Names the pool already holds are skipped, which lets addToPool run
 * repeatedly.
 */
#include "rlb/server/rlb_server_stats.h"

#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/statistics_pool.h"

namespace quarlo {

RLBServerStats rlb_server_stats;

namespace {

// The name serves both as the key looked up and as the published attribute; the probe's type
// supplies its operations.
template <class Probe>
void add_probe_once(StatisticsPool& pool, const char* name, Probe& probe, int32_t flags) {
  if (pool.findProbe(name)) return;
  const stats_probe_ops& ops = Probe::probe_ops();
  pool.addProbeEntry(name, Probe::probe_kind, &probe, false, name, flags, ops.publish,
                     ops.unpublish, ops.advance, ops.clear, ops.set_window, ops.destroy);
}

}  // namespace

void RLBServerStats::addToPool(StatisticsPool& pool, int32_t publication_flags) {
  const int32_t flags = publication_flags | PUB_VALUE | PUB_RECENT | PUB_DECORATE;
  add_probe_once(pool, "RLBEndpointsConnected", RLBEndpointsConnected, flags);
  add_probe_once(pool, "RLBEndpointsRegistered", RLBEndpointsRegistered, flags);
  add_probe_once(pool, "RLBReconnects", RLBReconnects, flags);
  add_probe_once(pool, "RLBRequests", RLBRequests, flags);
  add_probe_once(pool, "RLBRequestsNotFound", RLBRequestsNotFound, flags);
  add_probe_once(pool, "RLBRequestsSucceeded", RLBRequestsSucceeded, flags);
  add_probe_once(pool, "RLBRequestsFailed", RLBRequestsFailed, flags);
}

// With value 4 and peak 5, a delta of 1 gives 5 and 5, and another gives 6 and 6. A negative delta
// leaves the peak.
void RLBServerStats::moveGauge(stats_value_and_peak& gauge, int32_t delta) {
  gauge.value += delta;
  if (gauge.value > gauge.peak) gauge.peak = gauge.value;
}

}  // namespace quarlo
