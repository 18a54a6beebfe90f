// Peers that send half a record and stop, again and again: on RLB_REGISTER,
// on RLB_REQUEST and on a target's kept connection. Nothing waits for the
// rest on the loop, so an honest client is served within 2 s all the while
// (the round's own time, less its processes' waits for a processor).
// The broker closes a kept connection whose record does not come whole
// within its time-out; a command's first record is waited for with the
// command's payload (the daemon core's wait, under its own deadline).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/rlb_e2e/broker_peers.h"
#include "tests/support/machine_speed.h"

namespace broker_cut_records_test {
namespace {

using quarlo_test::broker_options;
using quarlo_test::closed_without_data;
using quarlo_test::HandshakeClient;
using quarlo_test::ScriptedClient;
using quarlo_test::ScriptedTarget;
using quarlo_test::start_broker_command;
using quarlo_test::TestDaemon;

// A packet header that announces a final body of 200 bytes, then 100 of
// them: half a record, whatever cipher the connection carries. The header
// goes first on its own, so that the command's payload has begun to arrive
// when the body's first half comes.
bool send_half_a_record(quarlo::Sock& sock) {
  const auto send_all = [&](const std::string& bytes) {
    return ::send(sock.get_file_desc(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  if (!send_all({1, 0, 0, 0, static_cast<char>(200)})) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return send_all(std::string(100, 'x'));
}

enum class CutOn { registration, request, kept_connection };

struct Case {
  const char* name;
  CutOn where;
  // Logged once for every cut connection, which the broker closes when the
  // record's time-out has passed; null when the wait is the daemon core's.
  const char* logged;
};

// A connection on which half a record was sent; null when the command
// could not be started. A cut on a kept connection registers first (the
// target then goes with its connection).
std::unique_ptr<quarlo::Sock> cut_one(HandshakeClient& peers, const TestDaemon& broker, CutOn where,
                                      std::vector<std::unique_ptr<ScriptedTarget>>& targets) {
  std::unique_ptr<quarlo::Sock> sock;
  if (where == CutOn::kept_connection) {
    auto target = std::make_unique<ScriptedTarget>(peers, broker);
    if (!target->registerWithBroker()) return nullptr;
    sock = std::move(target->connection);
    targets.push_back(std::move(target));
  } else {
    sock = start_broker_command(
        peers, broker, where == CutOn::registration ? quarlo::RLB_REGISTER : quarlo::RLB_REQUEST);
  }
  if (!sock || !send_half_a_record(*sock)) return nullptr;
  return sock;
}

TEST(BrokerCutRecords, HonestClientsAreServedWhileCutRecordsWaitAndTheCutsAreClosed) {
  const Case cases[] = {
      {"registration", CutOn::registration, nullptr},
      {"request", CutOn::request, nullptr},
      {"a target's kept connection", CutOn::kept_connection,
       "RLB: received disconnect from target daemon TARGET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeClient peers;
    // Idle targets are polled every second: a cut on one is seen at once.
    TestDaemon broker(broker_options({"RLB_POLLING_INTERVAL=1"}));
    ASSERT_TRUE(broker.ok());
    ScriptedTarget honest(peers, broker);
    ASSERT_TRUE(honest.registerWithBroker());

    // Rounds of three cuts and one honest request. A loop that waited for
    // each cut record's time-out would be a second late per cut.
    std::vector<std::unique_ptr<quarlo::Sock>> cuts;
    std::vector<std::unique_ptr<ScriptedTarget>> cut_targets;
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 3; ++i) {
        cuts.push_back(cut_one(peers, broker, c.where, cut_targets));
        ASSERT_TRUE(cuts.back());
      }
      // Judged on the round's own time: less what this thread (the client
      // and the honest target) and the broker waited for a processor.
      const quarlo_test::WorkTimer served(broker.pid());
      ScriptedClient client(peers, broker);
      quarlo_test::expect_served(client, honest);
      const quarlo_test::WorkTimes times = served.finish();
      EXPECT_LT(times.relayed_net_ms(), 2000) << "round " << round << ": " << times.text();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Each cut on a kept connection is closed once its record's time-out (a
    // second, on the loop's whole-second clock) has passed, and logged as a
    // failed read.
    if (c.logged) {
      for (auto& cut : cuts) EXPECT_TRUE(closed_without_data(*cut, 5000));
      const std::string log = broker.log();
      size_t logged = 0;
      for (size_t at = log.find(c.logged); at != std::string::npos;
           at = log.find(c.logged, at + 1)) {
        ++logged;
      }
      EXPECT_EQ(logged, cuts.size());
    }
    EXPECT_TRUE(broker.running());
    quarlo_test::expect_clean_exit(broker);
  }
}

}  // namespace
}  // namespace broker_cut_records_test
