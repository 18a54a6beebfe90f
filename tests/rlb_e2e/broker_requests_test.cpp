// Requests through a broker daemon: refused, forwarded and answered, given
// up by their client, failed by a target that lies; heartbeats, the
// polling of idle targets and the published statistics.
#include <gtest/gtest.h>

#include <string>

#include "tests/rlb_e2e/broker_peers.h"

namespace broker_requests_test {
namespace {

using quarlo::RLBForwardedRequest;
using quarlo_test::broker_options;
using quarlo_test::broker_state;
using quarlo_test::broker_value;
using quarlo_test::closed_without_data;
using quarlo_test::forward_and_connect;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::TestDaemon;

TEST(BrokerRequests, RefusedForwardedAnsweredAndGivenUp) {
  HandshakeClient peers;
  TestDaemon broker(broker_options({"RLB_POLLING_INTERVAL=1"}));
  ASSERT_TRUE(broker.ok());
  ScriptedTarget target(peers, broker);
  ASSERT_TRUE(target.registerWithBroker());

  // An id nobody holds: refused with the rejection text.
  ScriptedClient lost(peers, broker);
  ASSERT_TRUE(lost.request("999"));
  bool success = true;
  std::string error;
  ASSERT_TRUE(lost.readReply(success, error));
  EXPECT_FALSE(success);
  EXPECT_EQ(error,
            "RLB server rejecting request for rlbid 999 because no daemon is currently registered "
            "with that id (perhaps it recently disconnected).");
  EXPECT_TRUE(closed_without_data(*lost.connection, 10000));

  // Forwarded with the client's address, connect id and description; the
  // target's result reaches the client.
  ScriptedClient client(peers, broker);
  RLBForwardedRequest forwarded;
  ASSERT_TRUE(client.request(std::to_string(target.id), "CLIENT <127.0.0.1:8>"));
  ASSERT_TRUE(target.readForwarded(forwarded));  // Command 68, RequestID an id
  EXPECT_EQ(forwarded.my_address, client.my_address);
  EXPECT_EQ(forwarded.connect_id, client.connect_id);
  EXPECT_EQ(forwarded.request_id_text, "1");
  EXPECT_EQ(forwarded.name.rfind("CLIENT <127.0.0.1:8> on <127.0.0.1:", 0), 0u) << forwarded.name;
  ASSERT_TRUE(ScriptedTarget::connectBack(forwarded));
  RLBForwardedRequest hello;
  ASSERT_TRUE(client.acceptHello(hello));
  ASSERT_TRUE(target.sendResult(forwarded, true));
  ASSERT_TRUE(client.readReply(success, error));
  EXPECT_TRUE(success);

  // A client that hangs up once connected counts as served at once; the
  // target's late result finds nobody.
  ScriptedClient early(peers, broker);
  const RLBForwardedRequest late = forward_and_connect(early, target);
  early.hangUp();
  EXPECT_TRUE(broker.log_has("RLB: removed request id=2 from", 10000));
  ASSERT_TRUE(target.sendResult(late, true));
  EXPECT_TRUE(broker.log_has("for request 2 from (client which has gone away).", 10000));

  // Heartbeats, also from an idle target that only the polling timer reads.
  EXPECT_TRUE(target.heartbeat());
  EXPECT_TRUE(broker.log_has("RLB: sent heartbeat to target TARGET <127.0.0.1:7> on ", 10000));

  const jovalin::Jovalin state = broker_state(peers, broker);
  int64_t value = -1;
  const struct {
    const char* name;
    int64_t value;
  } expected[] = {
      {"RLBRequests", 3},
      {"RLBRequestsNotFound", 1},
      {"RLBRequestsSucceeded", 2},
      {"RLBRequestsFailed", 0},
      {"RLBEndpointsConnected", 1},
      {"RLBEndpointsConnectedPeak", 1},
      {"RLBEndpointsRegistered", 1},
      {"RLBEndpointsRegisteredPeak", 1},
      {"RLBReconnects", 0},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(state.ComputeAttrInt64Exact(e.name, value)) << e.name;
    EXPECT_EQ(value, e.value) << e.name;
  }
  quarlo_test::expect_clean_exit(broker);
}

TEST(BrokerRequests, ATargetThatLiesIsDroppedAndItsRequestsFailWithoutAReply) {
  HandshakeClient peers;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());

  // A result whose RequestID is no id.
  ScriptedTarget liar(peers, broker);
  ASSERT_TRUE(liar.registerWithBroker());
  ScriptedClient first(peers, broker);
  ScriptedClient second(peers, broker);
  RLBForwardedRequest one;
  RLBForwardedRequest two;
  ASSERT_TRUE(first.request(std::to_string(liar.id)));
  ASSERT_TRUE(liar.readForwarded(one));
  ASSERT_TRUE(second.request(std::to_string(liar.id)));
  ASSERT_TRUE(liar.readForwarded(two));
  RLBForwardedRequest bad = one;
  bad.request_id_text = "x";
  ASSERT_TRUE(liar.sendResult(bad, true));
  EXPECT_TRUE(closed_without_data(*liar.connection, 10000));
  EXPECT_TRUE(closed_without_data(*first.connection, 10000));
  EXPECT_TRUE(closed_without_data(*second.connection, 10000));
  EXPECT_TRUE(broker.log_has("without a valid request id", 10000));

  // A result with another connect id.
  ScriptedTarget impostor(peers, broker);
  ASSERT_TRUE(impostor.registerWithBroker());
  ScriptedClient third(peers, broker);
  RLBForwardedRequest three;
  ASSERT_TRUE(third.request(std::to_string(impostor.id)));
  ASSERT_TRUE(impostor.readForwarded(three));
  three.connect_id = quarlo::make_rlb_connect_id();
  ASSERT_TRUE(impostor.sendResult(three, true));
  EXPECT_TRUE(closed_without_data(*impostor.connection, 10000));
  EXPECT_TRUE(closed_without_data(*third.connection, 10000));
  EXPECT_TRUE(broker.log_has("RLB: received wrong connect id (" + three.connect_id, 10000));

  EXPECT_EQ(broker_value(peers, broker, "RLBRequestsFailed"), 3);
  EXPECT_EQ(broker_value(peers, broker, "RLBEndpointsConnected"), 0);
  EXPECT_EQ(broker_value(peers, broker, "RLBEndpointsConnectedPeak"), 1);
  quarlo_test::expect_clean_exit(broker);
}

TEST(BrokerRequests, TheResultOfAnIdleTargetIsReadByThePollingTimer) {
  HandshakeClient peers;
  TestDaemon broker(broker_options({"RLB_POLLING_INTERVAL=1"}));
  ASSERT_TRUE(broker.ok());
  ScriptedTarget target(peers, broker);
  ASSERT_TRUE(target.registerWithBroker());
  // No request pending: the target's connection is not registered, and only
  // the timer reads what it sends.
  RLBForwardedRequest unknown;
  unknown.request_id_text = "77";
  ASSERT_TRUE(target.sendResult(unknown, false, "failed to connect"));
  EXPECT_TRUE(broker.log_has("RLB: client for request 77 to target daemon TARGET <127.0.0.1:7> on ",
                             20000));
  quarlo_test::expect_clean_exit(broker);
}

}  // namespace
}  // namespace broker_requests_test
