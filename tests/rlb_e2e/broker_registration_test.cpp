// Registrations with a broker daemon: ids, cookies, reclaiming an id, and
// the reconnect file that records them.
#include <gtest/gtest.h>

#include <string>

#include "tests/rlb_e2e/broker_peers.h"
#include "tests/support/temp_dir.h"

namespace broker_registration_test {
namespace {

using quarlo_test::broker_options;
using quarlo_test::broker_value;
using quarlo_test::closed_without_data;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::TestDaemon;

int lines_in(const std::string& path) {
  int lines = 0;
  for (char c : quarlo_test::read_file(path)) lines += c == '\n';
  return lines;
}

TEST(BrokerRegistration, IdsCookiesAndReclaimingAnId) {
  HandshakeClient client;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());

  ScriptedTarget first(client, broker);
  ASSERT_TRUE(first.registerWithBroker()) << client.errors.fullText();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.contact.rfind("127.0.0.1:" + std::to_string(broker.port()), 0), 0u)
      << first.contact;
  EXPECT_EQ(first.contact.substr(first.contact.size() - 2), "#1");
  EXPECT_TRUE(broker.log_has("RLB: registered target daemon TARGET <127.0.0.1:7> on ", 10000));
  EXPECT_EQ(lines_in(quarlo_test::reconnect_file_of(broker)), 1);

  // The same target again, on a new connection, with its contact and cookie:
  // the same id, and the old connection goes.
  auto old_connection = std::move(first.connection);
  const uint32_t cookie = first.cookie();
  ASSERT_TRUE(first.registerWithBroker(true));
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.cookie(), cookie);
  EXPECT_TRUE(closed_without_data(*old_connection, 10000));
  EXPECT_TRUE(broker.log_has("because this daemon is reconnecting.", 10000));
  EXPECT_EQ(broker_value(client, broker, "RLBReconnects"), 1);
  EXPECT_EQ(broker_value(client, broker, "RLBEndpointsConnected"), 1);
  EXPECT_EQ(lines_in(quarlo_test::reconnect_file_of(broker)), 1);

  // A wrong cookie: a new id, and the file gains a line; the record of id 1
  // stays.
  const std::string contact_of_1 = first.contact;
  ScriptedTarget wrong(client, broker);
  wrong.contact = contact_of_1;
  ASSERT_TRUE(wrong.registerWithBroker(true, std::to_string(cookie + 1)));
  EXPECT_EQ(wrong.id, 2u);
  EXPECT_TRUE(broker.log_has("with rlbid 1 has wrong cookie!", 10000));
  EXPECT_EQ(lines_in(quarlo_test::reconnect_file_of(broker)), 2);
  EXPECT_EQ(broker_value(client, broker, "RLBEndpointsRegistered"), 2);

  // Id 1 reclaimed from another address: refused, a new id.
  ScriptedTarget moved(client, broker, "127.0.0.2");
  moved.contact = contact_of_1;
  ASSERT_TRUE(moved.registerWithBroker(true, std::to_string(cookie)));
  EXPECT_EQ(moved.id, 3u);
  EXPECT_TRUE(broker.log_has("with rlbid 1 has wrong IP! (expected IP=127.0.0.1)  - request denied",
                             10000));
  EXPECT_EQ(broker_value(client, broker, "RLBReconnects"), 1);
  EXPECT_EQ(broker_value(client, broker, "RLBEndpointsConnected"), 3);
  quarlo_test::expect_clean_exit(broker);
}

TEST(BrokerRegistration, AnyAddressMayReclaimAnIdWhenAllowed) {
  HandshakeClient client;
  TestDaemon broker(broker_options({"RLB_RECONNECT_ALLOWED_FROM_ANY_IP=true"}));
  ASSERT_TRUE(broker.ok());
  ScriptedTarget first(client, broker);
  ASSERT_TRUE(first.registerWithBroker());
  ScriptedTarget moved(client, broker, "127.0.0.2");
  moved.contact = first.contact;
  ASSERT_TRUE(moved.registerWithBroker(true, std::to_string(first.cookie())));
  EXPECT_EQ(moved.id, first.id);
  EXPECT_TRUE(broker.log_has("moved from previous_ip=127.0.0.1 to new_ip=127.0.0.2", 10000));
  // The record keeps the first address: the next move is logged again.
  ASSERT_TRUE(moved.registerWithBroker(true));
  EXPECT_EQ(moved.id, first.id);
  EXPECT_EQ(
      broker.log().find("moved from previous_ip") != broker.log().rfind("moved from previous_ip"),
      true);
  EXPECT_EQ(broker_value(client, broker, "RLBReconnects"), 2);

  // A reconfiguration configures the server again: one polling timer still,
  // and the records stay.
  auto reconfig = quarlo_test::start_broker_command(client, broker, quarlo_test::TESTD_RECONFIG);
  ASSERT_TRUE(reconfig);
  reconfig->encode();
  ASSERT_TRUE(reconfig->end_of_message());
  std::string answer;
  reconfig->decode();
  ASSERT_TRUE(reconfig->get(answer));
  EXPECT_EQ(answer, "reconfigured");
  std::string timers;
  quarlo_test::broker_state(client, broker).ComputeAttrString("Timers", timers);
  EXPECT_EQ(timers.find("RLBServer::PollSockets"), timers.rfind("RLBServer::PollSockets"))
      << timers;
  EXPECT_NE(timers.find("RLBServer::PollSockets"), std::string::npos) << timers;
  ASSERT_TRUE(moved.registerWithBroker(true));
  EXPECT_EQ(moved.id, first.id);
  quarlo_test::expect_clean_exit(broker);
}

}  // namespace
}  // namespace broker_registration_test
