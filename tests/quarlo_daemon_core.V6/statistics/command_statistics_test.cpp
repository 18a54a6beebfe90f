// A command that comes in over a real connection is counted and timed
// under its name from the command table.
#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_daemon_core.V6/commands/command_exchange_world.h"

namespace command_statistics_test {
namespace {

// The command table belongs to the daemon clients, which this program does
// not link; a lookup of the test's own gives the one name needed.
const char* raise_signal_name(int number) {
  return number == quarlo::DC_RAISESIGNAL ? "DC_RAISESIGNAL" : nullptr;
}

int raised = 0;
int count_raised(int) { return ++raised; }

struct ScheddIdentity {
  ScheddIdentity() {
    quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
    quarlo::register_command_name_lookup(raise_signal_name);
  }
  ~ScheddIdentity() {
    quarlo::register_command_name_lookup(nullptr);
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
};

TEST(CommandStatistics, RaiseSignalIsTimedUnderItsName) {
  ScheddIdentity identity;
  quarlo_test::ExchangeWorld world({"ALLOW_DAEMON=*"});
  quarlo::DaemonCore& core = *world.core;
  ASSERT_EQ(12, core.Register_Signal(12, "SIGUSR2", count_raised, "count_raised"));

  auto sock = world.connect();
  sock->encode();
  int command = quarlo::DC_RAISESIGNAL;
  int signal_number = 12;
  ASSERT_TRUE(sock->code(command) && sock->code(signal_number) && sock->end_of_message());
  ASSERT_TRUE(world.runUntil([] { return raised == 1; }));

  jovalin::Jovalin record;
  core.stats().Publish(record, 0x20000);
  int64_t count = 0;
  double runtime = -1;
  EXPECT_TRUE(record.ComputeAttrInt64Exact("DCCommand_DC_RAISESIGNAL", count));
  EXPECT_EQ(1, count);
  EXPECT_TRUE(record.ComputeAttrRealExact("DCCommand_DC_RAISESIGNALRuntime", runtime));
  EXPECT_GE(runtime, 0);
  EXPECT_TRUE(record.ComputeAttrInt64Exact("DCCommands", count));
  EXPECT_EQ(1, count);
  EXPECT_TRUE(record.ComputeAttrInt64Exact("DCSignals", count));
  EXPECT_EQ(1, count);
  EXPECT_TRUE(record.ComputeAttrInt64Exact("DCSockMessages", count));
  EXPECT_GE(count, 1);
}

}  // namespace
}  // namespace command_statistics_test
