// A broker that stops answering (SIGSTOP) while a target is registered:
// after three silent heartbeat intervals of 30 seconds the target drops the
// connection, and registers again once the broker continues.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/rlb_e2e/broker_targets.h"

namespace broker_silent_test {
namespace {

using quarlo_test::TestDaemon;

TEST(BrokerSilent, ThreeSilentIntervalsDropTheConnectionAndTheTargetComesBack) {
  quarlo_test::HandshakeClient peers;
  TestDaemon broker(quarlo_test::broker_options());
  ASSERT_TRUE(broker.ok());
  TestDaemon target(
      quarlo_test::target_options(broker.loopback_address(), {"RLB_HEARTBEAT_INTERVAL=30"}));
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(target.log_has("RLBListener: registered with RLB server", 10000));

  ASSERT_EQ(0, ::kill(broker.pid(), SIGSTOP));
  EXPECT_TRUE(target.log_has("RLBListener: no activity from RLB server in ", 200000));
  ASSERT_EQ(0, ::kill(broker.pid(), SIGCONT));
  EXPECT_TRUE(target.log_has("RLBListener: connection to RLB server " + broker.loopback_address() +
                                 " failed; will try to reconnect in 1 seconds.",
                             10000));
  const std::string registered = "RLBListener: registered with RLB server";
  bool again = false;
  for (int i = 0; i < 60 && !again; ++i) {
    again = quarlo_test::count_lines_containing(target.log(), registered) >= 2;
    if (!again) target.log_has("no such line", 1000);
  }
  EXPECT_TRUE(again);
  EXPECT_THAT(quarlo_test::rlb_contacts(peers, target), quarlo_test::contact_of(broker, 1));
  quarlo_test::expect_clean_exit(target);
}

}  // namespace
}  // namespace broker_silent_test
