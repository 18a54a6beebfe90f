/*
 * Checks that adding the global broker statistics to a pool twice enters them once, and that
 * gauges are published with a peak. The test moves a gauge, publishes the pool into a record and
 * reads the attributes back by name.
 */
#include "rlb/server/rlb_server_stats.h"

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/statistics_pool.h"

namespace rlb_server_stats_test {
namespace {

using quarlo::rlb_server_stats;

TEST(RlbServerStats, EnteredOnceEachAndPublishedWithPeaks) {
  quarlo::StatisticsPool pool;
  rlb_server_stats.addToPool(pool, 0);
  rlb_server_stats.addToPool(pool, 0);
  EXPECT_EQ(pool.publishEntryCount(), 7);

  quarlo::RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsConnected, 3);
  quarlo::RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsConnected, -2);
  rlb_server_stats.RLBRequestsNotFound.add(1);
  jovalin::Jovalin record;
  pool.publishAll(record, 0x30000 | quarlo::PUB_VALUE | quarlo::PUB_RECENT | quarlo::PUB_DECORATE);
  int32_t value = -1;
  ASSERT_TRUE(record.ComputeAttrIntExact("RLBEndpointsConnected", value));
  const int32_t now = value;
  ASSERT_TRUE(record.ComputeAttrIntExact("RLBEndpointsConnectedPeak", value));
  // The peak keeps the height reached after the +3; starting from 0, the gauge ends at 1 and the
  // peak at 3.
  EXPECT_EQ(value, now + 2);  // three up, two down
  EXPECT_TRUE(record.ComputeAttrIntExact("RLBEndpointsRegisteredPeak", value));
  EXPECT_TRUE(record.ComputeAttrIntExact("RLBRequestsNotFound", value));
  // A lower bound, because the counter is global to the process.
  EXPECT_GE(value, 1);
  for (const char* name :
       {"RLBReconnects", "RLBRequests", "RLBRequestsSucceeded", "RLBRequestsFailed"}) {
    EXPECT_TRUE(record.ComputeAttrIntExact(name, value)) << name;
  }
}

}  // namespace
}  // namespace rlb_server_stats_test
