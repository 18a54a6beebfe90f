#include "quarlo_utils/daemon_core/daemon_core_interface.h"

#include <gtest/gtest.h>

#include "tests/support/test_daemon_core.h"

namespace {

using namespace quarlo;

// An implementation that overrides nothing.
class BareDaemonCore : public DaemonCoreInterface {};

TEST(DaemonCoreInterface, OwnCommandAddressFollowsTheInstalledDaemonCore) {
  ASSERT_EQ(daemonCore, nullptr);
  EXPECT_EQ(dc_own_command_address(), nullptr);  // a tool has none

  BareDaemonCore bare;
  daemonCore = &bare;
  EXPECT_EQ(dc_own_command_address(), nullptr);  // members answer their failure result
  EXPECT_EQ(bare.InfoCommandAddress(-2), nullptr);

  {
    quarlo_test::TestDaemonCore own("<127.0.0.1:9618>");
    EXPECT_STREQ(dc_own_command_address(), "<127.0.0.1:9618>");
  }
  EXPECT_EQ(daemonCore, &bare);  // the stand-in puts back what it found
  daemonCore = nullptr;
}

}  // namespace
