// The daemon's collector list as its start time reports it: nothing before
// the list is made, from an empty list or from a list whose first entry is
// no collector handle; else the start time every collector handle stamps.
#include <gtest/gtest.h>

#include <cstdint>

#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "tests/support/address_world.h"

namespace {

using quarlo::DaemonCore;

TEST(CollectorStartTime, ComesFromTheFirstCollectorOfTheList) {
  quarlo_test::AddressWorld world;
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  DaemonCore core;
  int64_t start = -7;
  EXPECT_FALSE(core.collectorStartTime(start));  // no list yet

  core.reloadConfig();
  ASSERT_NE(nullptr, core.getCollectorList());
  EXPECT_FALSE(core.collectorStartTime(start));  // no collector configured
  core.getCollectorList()->append(new quarlo::Daemon(quarlo::DT_SCHEDD, "s1@hostA", nullptr));
  EXPECT_FALSE(core.collectorStartTime(start));  // no collector handle first
  EXPECT_EQ(-7, start);

  world.set("COLLECTOR_HOST", "127.0.0.1:9618, 127.0.0.1:9619");
  core.reloadConfig();
  ASSERT_TRUE(core.collectorStartTime(start));
  EXPECT_EQ(core.getCollectorList()->collectorAt(0)->startTime(), start);
  // One start time for the whole process, whichever handle is asked.
  EXPECT_EQ(quarlo::DCCollector("127.0.0.1:9700").startTime(), start);
  EXPECT_GT(start, 0);
}

}  // namespace
