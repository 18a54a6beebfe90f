#include "quarlo_utils/daemon_core/daemon_core_interface.h"

#include <gtest/gtest.h>

#include "quarlo_utils/strings/MyString.h"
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

// A Service whose timer and socket handlers must never run.
class Untouched : public Service {
 public:
  void onTimer() { ran = true; }
  int onSocket(Stream*) {
    ran = true;
    return DaemonCoreInterface::STREAM_KEPT;
  }
  bool ran = false;
};

TEST(DaemonCoreInterface, MembersNotOverriddenAnswerTheirFailureResults) {
  BareDaemonCore bare;
  Untouched service;
  int payload = 7;
  MyString why;
  EXPECT_EQ(bare.Schedule_ServiceTimer(
                0, static_cast<DaemonCoreInterface::ServiceTimerHandler>(&Untouched::onTimer),
                "timer", &service),
            -1);
  EXPECT_EQ(bare.Schedule_Timer(
                0, [] {}, "one-shot"),
            -1);
  EXPECT_FALSE(bare.Register_HandlerData(&payload));
  EXPECT_EQ(bare.Get_HandlerData(), nullptr);
  EXPECT_FALSE(bare.FdSafetyLimitExceeded(3, &why, 1 << 20));  // the limit is never passed
  EXPECT_FALSE(bare.FdSafetyLimitExceeded(3, nullptr, 2));
  bare.CallSocketHandler(nullptr);  // no row, no call
  EXPECT_FALSE(service.ran);
}

}  // namespace
