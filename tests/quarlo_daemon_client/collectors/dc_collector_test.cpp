// The collector handle without a collector to reach: the transport each
// configuration chooses, updates that cannot go and what their completion
// hears, the stamps on the records, the avoidance of a collector that
// failed slowly (never of the only one), a token asked of a collector
// that is not there, and a collector's own record sent to itself.
#include "quarlo_daemon_client/collectors/dc_collector.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_port.h"
#include "tests/support/test_daemon_core.h"

namespace dc_collector_test {
namespace {

using quarlo::DCCollector;

struct LoopbackWorld {
  LoopbackWorld() {
    world.set("NETWORK_INTERFACE", "127.0.0.1");
    world.set("IPV4_ADDRESS", "127.0.0.1");
    world.set("ENABLE_IPV6", "FALSE");
    quarlo::reset_collector_state_for_tests();
  }
  quarlo_test::AddressWorld world{false};
};

// Completions heard: (success, trust domain).
struct Heard {
  std::vector<bool> outcomes;
  static void record(bool success, quarlo::Sock*, quarlo::ErrorStack*, const std::string&, bool,
                     void* data) {
    static_cast<Heard*>(data)->outcomes.push_back(success);
  }
};

TEST(DCCollector, TransportFollowsConfiguration) {
  struct TransportCase {
    const char* title;
    quarlo::CollectorUpdateType type;
    std::vector<std::pair<const char*, const char*>> knobs;
    bool tcp;
  };
  const TransportCase cases[] = {
      {"a collector", quarlo::UPDATE_BY_CONFIG, {}, true},
      {"a view collector", quarlo::UPDATE_BY_CONFIG_VIEW, {}, false},
      {"UDP configured", quarlo::UPDATE_BY_CONFIG, {{"UPDATE_COLLECTOR_WITH_TCP", "false"}}, false},
      {"a TCP pattern ending in '*'",
       quarlo::UPDATE_BY_CONFIG,
       {{"UPDATE_COLLECTOR_WITH_TCP", "false"}, {"TCP_UPDATE_COLLECTORS", "other, 127.0.0.*"}},
       true},
      {"a pattern for a view collector",
       quarlo::UPDATE_BY_CONFIG_VIEW,
       {{"TCP_UPDATE_COLLECTORS", "127.0.0.1*"}},
       true},
      {"UDP asked", quarlo::UPDATE_VIA_UDP, {}, false},
      {"TCP asked", quarlo::UPDATE_VIA_TCP, {{"UPDATE_COLLECTOR_WITH_TCP", "false"}}, true},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.title);
    LoopbackWorld loopback;
    for (const auto& [name, value] : c.knobs) loopback.world.set(name, value);
    DCCollector collector("127.0.0.1:9618", c.type);
    EXPECT_EQ(c.tcp, collector.usesTcp());
    EXPECT_TRUE(collector.nonblocking());
  }
  LoopbackWorld loopback;
  loopback.world.set("NONBLOCKING_COLLECTOR_UPDATE", "false");
  DCCollector blocking("127.0.0.1:9618");
  EXPECT_FALSE(blocking.nonblocking());
}

TEST(DCCollector, UpdatesThatCannotGo) {
  LoopbackWorld loopback;
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin record;

  // No collector configured: nothing is sent, and that is no failure.
  DCCollector nowhere(nullptr);
  Heard unconfigured;
  EXPECT_TRUE(nowhere.sendRecordUpdate(quarlo::UPDATE_MASTER_AD, &record, sequences, nullptr, false,
                                       &Heard::record, &unconfigured));
  EXPECT_TRUE(unconfigured.outcomes.empty());

  // Port 0 without an address file to read again.
  DCCollector port_zero("127.0.0.1:0");
  Heard invalid;
  EXPECT_FALSE(port_zero.sendRecordUpdate(quarlo::UPDATE_MASTER_AD, &record, sequences, nullptr,
                                          true, &Heard::record, &invalid));
  EXPECT_EQ(quarlo::CA_COMMUNICATION_ERROR, port_zero.errorCode());
  EXPECT_STREQ("Can't send update: invalid collector port (0)", port_zero.error());
  EXPECT_EQ(std::vector<bool>{false}, invalid.outcomes);

  // A collector that refuses the connection, blocking over TCP and UDP.
  quarlo_test::RefusedPort refused;
  DCCollector dead_tcp(refused.address().c_str(), quarlo::UPDATE_VIA_TCP);
  Heard tcp;
  EXPECT_FALSE(dead_tcp.sendRecordUpdate(quarlo::UPDATE_MASTER_AD, &record, sequences, nullptr,
                                         false, &Heard::record, &tcp));
  EXPECT_STREQ("Failed to send TCP update command to collector", dead_tcp.error());
  EXPECT_EQ(std::vector<bool>{false}, tcp.outcomes);

  // A collector's own record goes nowhere while this daemon's address is
  // unknown: it could be the collector itself.
  quarlo_test::TestDaemonCore addressless;
  DCCollector collector(refused.address().c_str(), quarlo::UPDATE_VIA_TCP);
  Heard unknown_self;
  EXPECT_FALSE(collector.sendRecordUpdate(quarlo::UPDATE_COLLECTOR_AD, &record, sequences, nullptr,
                                          false, &Heard::record, &unknown_self));
  EXPECT_EQ(std::vector<bool>{false}, unknown_self.outcomes);
}

TEST(DCCollectorDeathTest, ACollectorUpdatingItselfEndsTheProcess) {
  LoopbackWorld loopback;
  quarlo_test::TestDaemonCore core("<127.0.0.1:9618>");
  DCCollector itself("127.0.0.1:9618");
  ASSERT_STREQ("<127.0.0.1:9618>", itself.address());
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin record;
  EXPECT_EXIT(
      itself.sendRecordUpdate(quarlo::UPDATE_COLLECTOR_AD, &record, sequences, nullptr, false),
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Collector attempted to send itself an update."));
}

TEST(DCCollector, RoundsStampTheRecordsWithOneSequenceNumber) {
  LoopbackWorld loopback;
  quarlo_test::RefusedPort refused;
  quarlo::CollectorList list;
  list.append(new DCCollector(refused.address().c_str(), quarlo::UPDATE_VIA_TCP));
  jovalin::Jovalin record;
  record.InsertString("Name", "m1");
  record.InsertString("MyType", "Machine");
  record.InsertString("MyAddress", "<127.0.0.1:77>");
  jovalin::Jovalin private_record;
  private_record.InsertString("MyAddress", "<10.0.0.1:1>");
  for (int64_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(0, list.sendUpdateToAll(quarlo::UPDATE_STARTD_AD, &record, &private_record, false));
    int64_t sequence = 0;
    EXPECT_TRUE(record.ComputeAttrInt64("UpdateSequenceNumber", sequence));
    EXPECT_EQ(round, sequence);
    EXPECT_TRUE(private_record.ComputeAttrInt64("UpdateSequenceNumber", sequence));
    EXPECT_EQ(round, sequence);
  }
  std::string address;
  EXPECT_TRUE(private_record.ComputeAttrString("MyAddress", address));
  EXPECT_EQ("<127.0.0.1:77>", address);
  int64_t start = 0;
  EXPECT_TRUE(private_record.ComputeAttrInt64("DaemonStartTime", start));
  EXPECT_EQ(list.collectorAt(0)->startTime(), start);
}

// One wait of two seconds: a failure that took that long keeps the
// collector avoided for about a hundred times as long.
TEST(DCCollector, ASlowFailureIsAvoidedUntilASuccess) {
  LoopbackWorld loopback;
  quarlo_test::LogCapture log;
  DCCollector collector("127.0.0.1:9618");
  EXPECT_FALSE(collector.isAvoided());
  // The avoidance is a hundred times the failed query's length: at least
  // the two seconds slept, at most what a loaded machine made of them.
  const auto before = std::chrono::steady_clock::now();
  collector.noteQueryStart();
  sleep(2);
  collector.noteQueryResult(false);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_TRUE(collector.isAvoided());
  std::string line;
  for (const std::string& each : log.lines()) {
    if (each.find("Will avoid querying collector") != std::string::npos) line = each;
  }
  unsigned seconds = 0;
  ASSERT_EQ(1, sscanf(line.c_str(),
                      "Will avoid querying collector 127.0.0.1:9618 <127.0.0.1:9618> for %us "
                      "if an alternative succeeds.",
                      &seconds))
      << line;
  EXPECT_GE(seconds, 190u);
  EXPECT_LE(seconds, static_cast<unsigned>(100 * took) + 10) << "the query took " << took << " s";
  // Every handle of that address shares the schedule.
  DCCollector same("127.0.0.1:9618");
  EXPECT_TRUE(same.isAvoided());
  same.noteQueryResult(true);
  EXPECT_FALSE(collector.isAvoided());
}

// The only collector of a list is tried even while avoided, and its
// failure adds no avoidance: there is no alternative to prefer.
TEST(DCCollector, ASingleCollectorIsNeverAvoided) {
  LoopbackWorld loopback;
  quarlo_test::RefusedPort refused;
  const quarlo::TimeOfDay now{time(nullptr), 0};
  quarlo::avoidance_schedule_for(refused.address())
      .recordRun(quarlo::TimeOfDay{now.seconds - 2, 0}, now);
  quarlo::CollectorList list;
  list.append(new DCCollector(refused.address().c_str()));
  ASSERT_TRUE(list.collectorAt(0)->isAvoided());
  quarlo_test::LogCapture log;
  quarlo::QuarloQuery machines(quarlo::QRT_MACHINE);
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR,
            list.query(
                machines, +[](void*, jovalin::Jovalin*) { return true; }, nullptr, nullptr));
  int tried = 0;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find("blacklisted")) << line;
    EXPECT_EQ(std::string::npos, line.find("Will avoid")) << line;
    if (line == "Trying to query collector " + refused.address()) ++tried;
  }
  EXPECT_EQ(1, tried);
}

TEST(DCCollector, ATokenFromACollectorThatIsNotThere) {
  LoopbackWorld loopback;
  quarlo_test::RefusedPort refused;
  DCCollector collector(refused.address().c_str());
  quarlo::ErrorStack errors;
  std::string token = "untouched";
  EXPECT_FALSE(collector.requestScheddToken("s1@hostA", {"READ", "WRITE"}, 60, token, &errors));
  EXPECT_EQ("untouched", token);
  EXPECT_STREQ("DCCollector", errors.subsystemAt(0));
  EXPECT_EQ(2, errors.codeAt(0));
  EXPECT_EQ("Failed to connect to remote daemon at '" + refused.address() + "'",
            std::string(errors.messageAt(0)));
}

}  // namespace
}  // namespace dc_collector_test
