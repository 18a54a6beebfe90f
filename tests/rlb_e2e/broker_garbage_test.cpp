// What a hostile peer sends a broker daemon: random bytes and records that
// lack attributes, on RLB_REGISTER, on RLB_REQUEST and on a target's kept
// connection. Each is logged and its connection closed; every other target
// and client is still served.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>
#include <string>

#include "tests/rlb_e2e/broker_peers.h"

namespace broker_garbage_test {
namespace {

using quarlo::RLBForwardedRequest;
using quarlo_test::broker_options;
using quarlo_test::closed_without_data;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::send_broker_record;
using quarlo_test::start_broker_command;
using quarlo_test::TestDaemon;

std::string random_bytes(unsigned seed, size_t count) {
  std::mt19937 generator(seed);
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(generator() & 0xff);
  return bytes;
}

bool send_raw(quarlo::Sock& sock, const std::string& bytes) {
  return ::send(sock.get_file_desc(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

TEST(BrokerGarbage, EachBadPeerIsLoggedAndClosedAndTheOthersAreServed) {
  HandshakeClient peers;
  TestDaemon broker(broker_options({"RLB_POLLING_INTERVAL=1"}));
  ASSERT_TRUE(broker.ok());
  ScriptedTarget good(peers, broker);
  ASSERT_TRUE(good.registerWithBroker());

  struct Case {
    const char* name;
    int command;
    std::string bytes;        // raw bytes after the command, or
    jovalin::Jovalin record;  // a record (when bytes is empty)
    const char* logged;
  };
  jovalin::Jovalin without_claim_id;
  quarlo::build_rlb_request(without_claim_id, "1", nullptr, "CLIENT", "<127.0.0.1:9>");
  jovalin::Jovalin bad_id;
  quarlo::build_rlb_request(bad_id, "abc", "ab", "CLIENT", "<127.0.0.1:9>");
  Case cases[] = {
      {"register, random bytes",
       quarlo::RLB_REGISTER,
       random_bytes(86, 300),
       {},
       "RLB: failed to receive registration from "},
      {"request, random bytes",
       quarlo::RLB_REQUEST,
       random_bytes(87, 300),
       {},
       "RLB: failed to receive request from "},
      {"request without ClaimId", quarlo::RLB_REQUEST, "", without_claim_id,
       "RLB: invalid request from CLIENT on "},
      {"request with a bad id", quarlo::RLB_REQUEST, "", bad_id, "contains invalid RLBID abc"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = start_broker_command(peers, broker, c.command);
    ASSERT_TRUE(sock);
    ASSERT_TRUE(c.bytes.empty() ? send_broker_record(*sock, c.record) : send_raw(*sock, c.bytes));
    EXPECT_TRUE(closed_without_data(*sock, 10000));
    EXPECT_TRUE(broker.log_has(c.logged, 10000));
  }

  // On a target's kept connection: random bytes while a request waits on
  // it (its connection is watched then), and a record without a request id
  // while it is idle (the polling timer reads it).
  ScriptedTarget noisy(peers, broker);
  ASSERT_TRUE(noisy.registerWithBroker());
  ScriptedClient waiting(peers, broker);
  RLBForwardedRequest waited_for;
  ASSERT_TRUE(waiting.request(std::to_string(noisy.id)));
  ASSERT_TRUE(noisy.readForwarded(waited_for));
  ASSERT_TRUE(send_raw(*noisy.connection, random_bytes(88, 300)));
  EXPECT_TRUE(closed_without_data(*noisy.connection, 10000));
  EXPECT_TRUE(closed_without_data(*waiting.connection, 10000));
  EXPECT_TRUE(broker.log_has("RLB: received disconnect from target daemon", 10000));
  ScriptedTarget vague(peers, broker);
  ASSERT_TRUE(vague.registerWithBroker());
  jovalin::Jovalin lacking;
  lacking.PutBool("Result", true);
  ASSERT_TRUE(send_broker_record(*vague.connection, lacking));
  EXPECT_TRUE(closed_without_data(*vague.connection, 20000));
  EXPECT_TRUE(broker.log_has("without a valid request id", 10000));

  // The good target and a new client are served.
  ScriptedClient client(peers, broker);
  quarlo_test::expect_served(client, good);
  EXPECT_TRUE(good.heartbeat());
  quarlo_test::expect_clean_exit(broker);
}

}  // namespace
}  // namespace broker_garbage_test
