// The broker server's statistics: one process-wide block of probes that the
// server changes and the hosting daemon adds to its statistics pool.
//
// The two gauges publish their value and, under the name followed by
// "Peak", the largest value they reached; the counters publish their total
// and their sum over the recent window.
#pragma once

#include <cstdint>

#include "quarlo_utils/stats/stats_probes.h"
#include "quarlo_utils/stats/stats_windowed.h"

namespace quarlo {

class StatisticsPool;

struct RLBServerStats {
  // Targets connected now.
  stats_value_and_peak RLBEndpointsConnected;
  // Reconnect records held now.
  stats_value_and_peak RLBEndpointsRegistered;
  stats_windowed<int32_t> RLBReconnects;
  // Accepted requests and those refused for an absent id.
  stats_windowed<int32_t> RLBRequests;
  stats_windowed<int32_t> RLBRequestsNotFound;
  stats_windowed<int32_t> RLBRequestsSucceeded;
  // Failed requests, the pending requests of a removed target among them.
  stats_windowed<int32_t> RLBRequestsFailed;

  // Adds each probe the pool does not hold yet under its attribute name,
  // with publication_flags and the value, recent and decorated-name flags.
  void addToPool(StatisticsPool& pool, int32_t publication_flags);

  // Moves a gauge, raising its peak when the value passes it.
  static void moveGauge(stats_value_and_peak& gauge, int32_t delta);
};

extern RLBServerStats rlb_server_stats;

}  // namespace quarlo
