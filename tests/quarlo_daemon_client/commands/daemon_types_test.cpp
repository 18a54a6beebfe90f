/*
 * Checks the small translations between numbers and names for daemon types, claim-agent results
 * and shutdown speeds, and the mapping from a permission level to its no-op command. Lookups by
 * name ignore case. What an unknown input gives differs by table: daemon types fall back to
 * "Unknown" or DT_NONE, while the others answer null or -1.
 */
#include "quarlo_daemon_client/commands/daemon_types.h"

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/permission_levels.h"

namespace daemon_types_test {
namespace {

TEST(DaemonTypes, NamesByNumberAndNumbersByName) {
  EXPECT_STREQ("none", quarlo::daemon_type_name(0));
  EXPECT_STREQ("view_collector", quarlo::daemon_type_name(9));
  EXPECT_STREQ("generic", quarlo::daemon_type_name(18));
  // 18 is the last named type, so 19 and -1 probe just outside both ends.
  EXPECT_STREQ("Unknown", quarlo::daemon_type_name(19));
  EXPECT_STREQ("Unknown", quarlo::daemon_type_name(-1));
  EXPECT_EQ(quarlo::DT_COLLECTOR, quarlo::daemon_type_for_name("COLLECTOR"));
  EXPECT_EQ(quarlo::DT_CLUSTER, quarlo::daemon_type_for_name("Cluster_Server"));
  EXPECT_EQ(quarlo::DT_NONE, quarlo::daemon_type_for_name("toaster"));
  // Each type's name must lead back to the same type, so no two types may share a name.
  for (int type = 0; type < quarlo::kDaemonTypeCount; ++type) {
    EXPECT_EQ(type, quarlo::daemon_type_for_name(quarlo::daemon_type_name(type)));
  }
}

TEST(DaemonTypes, ClaimAgentResultsAndShutdownSpeeds) {
  EXPECT_EQ(10, quarlo::ca_result_for_name("communicationerror"));
  EXPECT_EQ(-1, quarlo::ca_result_for_name(nullptr));
  EXPECT_EQ(-1, quarlo::ca_result_for_name("Nope"));
  EXPECT_STREQ("LocateFailed", quarlo::ca_result_name(8));
  // Result 0 has no name, so callers that print a result must be ready for null.
  EXPECT_EQ(nullptr, quarlo::ca_result_name(0));
  EXPECT_EQ(nullptr, quarlo::ca_result_name(-1));
  EXPECT_EQ(10, quarlo::shutdown_speed_for_name("Quick"));
  EXPECT_STREQ("fast", quarlo::shutdown_speed_name(20));
  EXPECT_EQ(nullptr, quarlo::shutdown_speed_name(5));
}

// -1 means there is no no-op to send for the level. SOAP, DEFAULT and CLIENT give it, and so do
// the raw numbers 14 and -1.
TEST(DaemonTypes, EveryPermissionLevelHasItsNoOpOrNone) {
  const struct {
    int level;
    int command;
  } cases[] = {
      {quarlo::ALLOW, quarlo::DC_NOP},
      {quarlo::READ, quarlo::DC_NOP_READ},
      {quarlo::WRITE, quarlo::DC_NOP_WRITE},
      {quarlo::NEGOTIATOR, quarlo::DC_NOP_NEGOTIATOR},
      {quarlo::ADMINISTRATOR, quarlo::DC_NOP_ADMINISTRATOR},
      {quarlo::OWNER, quarlo::DC_NOP_OWNER},
      {quarlo::CONFIG, quarlo::DC_NOP_CONFIG},
      {quarlo::DAEMON, quarlo::DC_NOP_DAEMON},
      {quarlo::SOAP, -1},
      {quarlo::DEFAULT, -1},
      {quarlo::CLIENT, -1},
      {quarlo::ADVERTISE_STARTD, quarlo::DC_NOP_ADVERTISE_STARTD},
      {quarlo::ADVERTISE_SCHEDD, quarlo::DC_NOP_ADVERTISE_SCHEDD},
      {quarlo::ADVERTISE_MASTER, quarlo::DC_NOP_ADVERTISE_MASTER},
      {14, -1},
      {-1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.command, quarlo::nop_command_for_permission(c.level)) << c.level;
}

}  // namespace
}  // namespace daemon_types_test
