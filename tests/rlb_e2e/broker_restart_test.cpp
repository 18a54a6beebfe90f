// A broker daemon that dies (SIGKILL) while it holds targets and a pending
// request, and comes back on the same port and SPOOL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/rlb_e2e/broker_peers.h"
#include "tests/support/temp_dir.h"

namespace broker_restart_test {
namespace {

using quarlo::RLBForwardedRequest;
using quarlo_test::broker_options;
using quarlo_test::closed_without_data;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::TestDaemon;

TEST(BrokerRestart, AKilledBrokerDropsItsConnectionsAndGivesIdsBackWhenItReturns) {
  HandshakeClient peers;
  quarlo_test::TempDir spool;
  quarlo_test::TestDaemonOptions options = broker_options({"SPOOL=" + spool.path()});
  auto broker = std::make_unique<TestDaemon>(options);
  ASSERT_TRUE(broker->ok());
  const int port = broker->port();

  ScriptedTarget first(peers, *broker);
  ScriptedTarget second(peers, *broker);
  ASSERT_TRUE(first.registerWithBroker());
  ASSERT_TRUE(second.registerWithBroker());
  ASSERT_EQ(second.id, 2u);
  ScriptedClient waiting(peers, *broker);
  RLBForwardedRequest pending;
  ASSERT_TRUE(waiting.request(std::to_string(first.id)));
  ASSERT_TRUE(first.readForwarded(pending));

  broker->kill();
  EXPECT_TRUE(closed_without_data(*waiting.connection, 10000));
  EXPECT_TRUE(closed_without_data(*first.connection, 10000));
  EXPECT_TRUE(closed_without_data(*second.connection, 10000));

  // The sessions of the broker that died went with it.
  quarlo::SecMan::forgetAllSessions();
  options.arguments = {"-p", std::to_string(port)};
  TestDaemon restarted(options);
  ASSERT_TRUE(restarted.ok());
  ASSERT_EQ(restarted.port(), port);
  EXPECT_TRUE(restarted.log_has("RLB: loaded 2 reconnect records from ", 10000));

  // The first target reclaims its id from the file; a new one starts past
  // the highest id plus 100.
  ScriptedTarget returning(peers, restarted);
  returning.contact = first.contact;
  ASSERT_TRUE(returning.registerWithBroker(true, std::to_string(first.cookie())));
  EXPECT_EQ(returning.id, first.id);
  ScriptedTarget newcomer(peers, restarted);
  ASSERT_TRUE(newcomer.registerWithBroker());
  EXPECT_EQ(newcomer.id, 103u);

  // The next client is served as if nothing had happened.
  ScriptedClient next(peers, restarted);
  quarlo_test::expect_served(next, returning);
  quarlo_test::expect_clean_exit(restarted);
}

}  // namespace
}  // namespace broker_restart_test
