// The collector clients against the test daemon's collector role. Queries:
// records by type and constraint, the limit and projection as sent, private
// records, generic types, queries that cannot run, and collectors that close
// in the middle of an answer or answer garbage. Lists and handles: failover
// past dead collectors in the list's order, the update rounds with their
// sequence numbers over one kept connection or UDP, a collector restarted
// between rounds, the list made again by a reconfiguration, non-blocking
// updates on this process's loop (a queued UDP collector record among
// them), a port-0 collector found through its address file, the scheduler
// token request, and a daemon publishing its own record. One daemon serves
// the suite; each case starts from a cleared role.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/quarlo_daemon_client/collectors/lenient_evaluation.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine_speed.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace collector_role_test {
namespace {

using quarlo::QuarloQuery;
using quarlo_test::HandshakeClient;
using quarlo_test::record_count;
using quarlo_test::TestDaemon;

HandshakeClient* suite_client = nullptr;
TestDaemon* suite_daemon = nullptr;

// The role's state record after the order ("fault ...", "clear", "state").
jovalin::Jovalin collector(const std::string& order) {
  return quarlo_test::role_record(suite_daemon->loopback_address(), quarlo_test::TESTD_COLLECTOR,
                                  order);
}

std::string text(const jovalin::Jovalin& record, const char* name) {
  std::string value = "<none>";
  record.ComputeAttrString(name, value);
  return value;
}

// One update as a publisher sends it, with an optional private record.
void store(int command, const jovalin::Jovalin& record, const jovalin::Jovalin* private_record) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(suite_daemon->loopback_address().c_str(), 0, false, nullptr));
  sock.encode();
  ASSERT_TRUE(sock.code(command));
  ASSERT_EQ(1, quarlo::emitJovalin(sock, record));
  if (private_record) {
    ASSERT_EQ(1, quarlo::emitJovalin(sock, *private_record));
  }
  ASSERT_TRUE(sock.end_of_message());
}

jovalin::Jovalin machine(const std::string& name, int memory) {
  jovalin::Jovalin record;
  record.InsertString("MyType", "Machine");
  record.InsertString("Name", name);
  record.InsertString("Machine", "host-" + name);
  record.InsertInt("Memory", memory);
  record.InsertString("MyAddress", "<127.0.0.1:1>");
  return record;
}

// Waits until the role holds n records (it reads each update in its own
// time), so that records are stored in the order sent.
void wait_for_records(int64_t n) {
  for (int waited = 0; waited < 500 && record_count(collector("state"), "Records") < n; ++waited) {
    usleep(20000);
  }
  ASSERT_EQ(n, record_count(collector("state"), "Records"));
}

// Stores the machines m0, m1, ... one after another.
void store_machines(int n) {
  for (int i = 0; i < n; ++i) {
    store(quarlo::UPDATE_STARTD_AD, machine("m" + std::to_string(i), 100 * (i + 1)), nullptr);
    wait_for_records(i + 1);
  }
}

std::vector<std::string> names_of(quarlo::JovalinList& records) {
  std::vector<std::string> names;
  records.resetCursor();
  while (jovalin::Jovalin* record = records.advanceCursor()) names.push_back(text(*record, "Name"));
  return names;
}

// The suite's collector daemon.
quarlo_test::TestDaemonOptions suite_options() {
  quarlo_test::TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings({"TESTD_COLLECTOR=true"});
  options.report = false;
  return options;
}

class Collectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_client = new HandshakeClient;
    suite_daemon = new TestDaemon(suite_options());
  }
  static void TearDownTestSuite() {
    delete suite_daemon;
    delete suite_client;
    suite_daemon = nullptr;
    suite_client = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(suite_daemon && suite_daemon->ok());
    collector("clear");
    quarlo::reset_collector_state_for_tests();
  }

  int fetch(QuarloQuery& query, quarlo::JovalinList& records) {
    return query.fetchRecords(records, suite_daemon->loopback_address().c_str(), nullptr);
  }

  quarlo_test::LenientEvaluation lenient;
};

TEST_F(Collectors, RecordsByTypeAndConstraint) {
  store_machines(3);
  jovalin::Jovalin scheduler;
  scheduler.InsertString("MyType", "Scheduler");
  scheduler.InsertString("Name", "s1@hostA");
  store(quarlo::UPDATE_SCHEDD_AD, scheduler, nullptr);
  wait_for_records(4);

  QuarloQuery machines(quarlo::QRT_MACHINE);
  quarlo::JovalinList all;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(machines, all));
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), names_of(all));
  jovalin::Jovalin* first = (all.resetCursor(), all.advanceCursor());
  EXPECT_EQ(100, record_count(*first, "Memory"));

  // A collector that answers the int 0 at once: success without records.
  machines.matchString(quarlo::MACHINE_NAME, "nowhere");
  quarlo::JovalinList none;
  EXPECT_EQ(quarlo::QUERY_OK, fetch(machines, none));
  EXPECT_EQ(0, none.length());

  QuarloQuery by_memory(quarlo::QRT_MACHINE);
  by_memory.matchInteger(quarlo::MACHINE_MEMORY, 200);
  by_memory.matchInteger(quarlo::MACHINE_MEMORY, 300);
  quarlo::JovalinList two;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(by_memory, two));
  EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), names_of(two));

  QuarloQuery schedulers(quarlo::QRT_SCHEDULER);
  schedulers.matchString(quarlo::SCHEDULER_NAME, "s1@hostA");
  quarlo::JovalinList one;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(schedulers, one));
  EXPECT_EQ((std::vector<std::string>{"s1@hostA"}), names_of(one));
  EXPECT_EQ(4, record_count(collector("state"), "Queries"));
}

TEST_F(Collectors, LimitAndProjectionAsSent) {
  store_machines(3);
  QuarloQuery limited(quarlo::QRT_MACHINE);
  limited.setResultLimit(2);
  limited.setProjection("Name Memory");
  quarlo::JovalinList records;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(limited, records));
  EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), names_of(records));
  records.resetCursor();
  while (jovalin::Jovalin* record = records.advanceCursor()) {
    EXPECT_EQ(2u, record->size());
    EXPECT_EQ("<none>", text(*record, "Machine"));
  }

  // A scheduler's location lookup asks for the address attributes only.
  jovalin::Jovalin scheduler;
  scheduler.InsertString("MyType", "Scheduler");
  scheduler.InsertString("Name", "s1@hostA");
  scheduler.InsertString("MyAddress", "<127.0.0.1:7>");
  scheduler.InsertString("ScheddIpAddr", "<127.0.0.1:7>");
  scheduler.InsertString("QuarloVersion", "$QuarloVersion: 9.1.0 x $");
  scheduler.InsertInt("TotalRunningJobs", 5);
  store(quarlo::UPDATE_SCHEDD_AD, scheduler, nullptr);
  wait_for_records(4);
  QuarloQuery location(quarlo::QRT_SCHEDULER);
  location.matchString(quarlo::SCHEDULER_NAME, "s1@hostA");
  location.setLocationQuery("s1@hostA", true);
  quarlo::JovalinList found;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(location, found));
  ASSERT_EQ(1, found.length());
  jovalin::Jovalin* record = (found.resetCursor(), found.advanceCursor());
  EXPECT_EQ("<127.0.0.1:7>", text(*record, "ScheddIpAddr"));
  EXPECT_EQ("$QuarloVersion: 9.1.0 x $", text(*record, "QuarloVersion"));
  EXPECT_EQ(-1, record_count(*record, "TotalRunningJobs"));
}

TEST_F(Collectors, PrivateAndGenericRecords) {
  jovalin::Jovalin public_record = machine("p1", 1);
  jovalin::Jovalin private_record;
  private_record.InsertString("MyType", "Machine");
  private_record.InsertString("Name", "p1");
  private_record.InsertString("Capability", "secret-capability");
  store(quarlo::UPDATE_STARTD_AD, public_record, &private_record);
  jovalin::Jovalin widget;
  widget.InsertString("MyType", "Generic");
  widget.InsertString("Name", "w1");
  store(quarlo::UPDATE_AD_GENERIC, widget, nullptr);
  wait_for_records(2);

  QuarloQuery private_query(quarlo::QRT_MACHINE_PRIVATE);
  quarlo::JovalinList privates;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(private_query, privates));
  ASSERT_EQ(1, privates.length());
  EXPECT_EQ("secret-capability",
            text(*(privates.resetCursor(), privates.advanceCursor()), "Capability"));

  QuarloQuery generic(quarlo::QRT_GENERIC);
  quarlo::JovalinList generics;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(generic, generics));
  EXPECT_EQ((std::vector<std::string>{"w1"}), names_of(generics));
  generic.setGenericType("Widget");
  generics.clearList();
  ASSERT_EQ(quarlo::QUERY_OK, fetch(generic, generics));
  EXPECT_EQ(0, generics.length());
}

TEST_F(Collectors, QueriesThatCannotRunSendNothing) {
  quarlo::JovalinList records;
  QuarloQuery unknown(static_cast<quarlo::QueryRecordType>(12));
  EXPECT_EQ(quarlo::QUERY_BAD_TYPE, fetch(unknown, records));
  QuarloQuery broken(quarlo::QRT_MACHINE);
  broken.andConstraint("Memory >");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, fetch(broken, records));
  EXPECT_EQ(0, record_count(collector("state"), "Connections"));
  // No collector by that name: nothing to locate.
  EXPECT_EQ(quarlo::QUERY_NO_COLLECTOR, unknown.fetchRecords(records, "nosuchhost", nullptr));
  EXPECT_EQ(0, records.length());
}

TEST_F(Collectors, PeerFaultsGiveCommunicationErrors) {
  store_machines(5);
  QuarloQuery machines(quarlo::QRT_MACHINE);

  collector("fault close:2");
  quarlo::JovalinList partial;
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR, fetch(machines, partial));
  // What came before the close stays with the consumer.
  EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), names_of(partial));

  collector("fault garbage");
  quarlo::JovalinList garbage;
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR, fetch(machines, garbage));
  EXPECT_EQ(0, garbage.length());

  // The collector serves its next client as ever.
  collector("fault none");
  quarlo::JovalinList all;
  EXPECT_EQ(quarlo::QUERY_OK, fetch(machines, all));
  EXPECT_EQ(5, all.length());
  EXPECT_EQ(3, record_count(collector("state"), "Queries"));
}

bool count_rows(void* data, jovalin::Jovalin*) {
  ++*static_cast<int*>(data);
  return true;  // the query deletes it
}

TEST_F(Collectors, QueriesFailOverPastDeadCollectors) {
  quarlo_test::RefusedPort first;
  quarlo_test::RefusedPort second;
  store_machines(1);
  const std::string names =
      first.address() + " " + second.address() + " " + suite_daemon->loopback_address();
  QuarloQuery machines(quarlo::QRT_MACHINE);
  for (bool primary : {true, false}) {
    SCOPED_TRACE(primary);
    suite_client->set("HAD_USE_PRIMARY", primary ? "true" : "false");
    quarlo::reset_collector_state_for_tests();
    std::unique_ptr<quarlo::CollectorList> list = quarlo::CollectorList::fromConfig(names.c_str());
    int rows = 0;
    quarlo_test::LogCapture log;
    EXPECT_EQ(quarlo::QUERY_OK, list->query(machines, count_rows, &rows, nullptr));
    EXPECT_EQ(1, rows);
    if (!primary) continue;
    // The primary order is the list's own: each dead one is tried first.
    std::vector<std::string> tried;
    std::string about_collectors;  // shown when the order is wrong
    for (const std::string& line : log.lines()) {
      const std::string prefix = "Trying to query collector ";
      if (line.rfind(prefix, 0) == 0) tried.push_back(line.substr(prefix.size()));
      if (line.find("ollector") != std::string::npos) about_collectors += line + "\n";
    }
    EXPECT_EQ((std::vector<std::string>{first.address(), second.address(),
                                        suite_daemon->loopback_address()}),
              tried)
        << about_collectors;
  }
  suite_client->set("HAD_USE_PRIMARY", "false");
  EXPECT_EQ(2, record_count(collector("state"), "Queries"));

  // Not one collector resolves.
  suite_client->set("COLLECTOR_HOST", "nohost1, nohost2");
  std::unique_ptr<quarlo::CollectorList> unresolved = quarlo::CollectorList::fromConfig(nullptr);
  quarlo::ErrorStack errors;
  int rows = 0;
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR, unresolved->query(machines, count_rows, &rows, &errors));
  EXPECT_STREQ("QUARLO_STATUS", errors.subsystemAt(0));
  EXPECT_STREQ("Unable to resolve COLLECTOR_HOST (nohost1, nohost2).", errors.messageAt(0));
  suite_client->set("COLLECTOR_HOST", "");
}

TEST_F(Collectors, UpdateRoundsShareOneNumberAndOneConnection) {
  // The same collector under two names: every round reaches both.
  const std::string address = suite_daemon->loopback_address();
  const std::string bare = address.substr(1, address.size() - 2);
  const std::string names = address + ", " + bare;
  std::unique_ptr<quarlo::CollectorList> list = quarlo::CollectorList::fromConfig(names.c_str());
  ASSERT_EQ(2, list->number());
  jovalin::Jovalin record = machine("pub", 1);
  jovalin::Jovalin private_record;
  private_record.InsertString("MyType", "Machine");
  private_record.InsertString("Name", "pub");
  quarlo_test::LogCapture log;
  for (int round = 1; round <= 10; ++round) {
    EXPECT_EQ(2, list->sendUpdateToAll(quarlo::UPDATE_STARTD_AD, &record, &private_record, false))
        << ::testing::PrintToString(log.lines());
  }
  jovalin::Jovalin state;
  for (int waited = 0; waited < 500; ++waited) {
    state = collector("state");
    if (record_count(state, "Updates") == 20) break;
    usleep(20000);
  }
  EXPECT_EQ(20, record_count(state, "Updates"));
  // One connection per handle, kept for all ten rounds.
  EXPECT_EQ(2, record_count(state, "Connections"));
  EXPECT_EQ(2, record_count(state, "Kept"));
  const std::string stored = text(state, "Record0");
  const std::string stored_private = text(state, "Private0");
  EXPECT_NE(std::string::npos, stored.find("UpdateSequenceNumber = 10")) << stored;
  EXPECT_NE(std::string::npos, stored_private.find("UpdateSequenceNumber = 10")) << stored_private;
  EXPECT_NE(std::string::npos, stored_private.find("MyAddress = \"<127.0.0.1:1>\""))
      << stored_private;
  EXPECT_NE(std::string::npos, stored.find("DaemonStartTime = ")) << stored;
  list.reset();
  for (int waited = 0; waited < 500 && record_count(collector("state"), "Kept") != 0; ++waited) {
    usleep(20000);
  }
  EXPECT_EQ(0, record_count(collector("state"), "Kept"));
}

// The collector goes and comes back on its port between two rounds: the
// kept connection fails when reused, and the round goes over a new one.
// The suite's daemon is the collector that restarts.
TEST_F(Collectors, ARestartedCollectorGetsTheNextRoundOverANewConnection) {
  const std::string address = suite_daemon->loopback_address();
  std::unique_ptr<quarlo::CollectorList> list = quarlo::CollectorList::fromConfig(address.c_str());
  jovalin::Jovalin record = machine("again", 1);
  quarlo_test::LogCapture log;
  ASSERT_EQ(1, list->sendUpdateToAll(quarlo::UPDATE_STARTD_AD, &record, nullptr, false));
  wait_for_records(1);
  ASSERT_TRUE(list->collectorAt(0)->hasPersistentSocket());

  const int port = suite_daemon->port();
  delete suite_daemon;
  suite_daemon = nullptr;
  quarlo_test::TestDaemonOptions options = suite_options();
  options.arguments = {"-port", std::to_string(port)};
  suite_daemon = new TestDaemon(options);
  ASSERT_TRUE(suite_daemon->ok());
  ASSERT_EQ(port, suite_daemon->port());
  // The new collector knows none of this process's sessions. A daemon would
  // hear so at its own address; this process has none, and starts afresh.
  quarlo::SecMan::forgetAllSessions();

  EXPECT_EQ(1, list->sendUpdateToAll(quarlo::UPDATE_STARTD_AD, &record, nullptr, false));
  EXPECT_TRUE(log.has_line_containing(
      "Couldn't reuse TCP socket to update collector, starting new connection"));
  wait_for_records(1);
  const jovalin::Jovalin state = collector("state");
  EXPECT_EQ(1, record_count(state, "Connections"));
  EXPECT_NE(std::string::npos, text(state, "Record0").find("UpdateSequenceNumber = 2"))
      << text(state, "Record0");
}

// A reconfiguration makes the daemon's collector list again from
// COLLECTOR_HOST: the next round goes to the new collectors, and the
// record's sequence number carries on from the old list.
TEST_F(Collectors, AReconfiguredListTakesTheNewCollectorsAndCarriesTheNumbersOn) {
  quarlo_test::RefusedPort old_collector;
  suite_client->set("COLLECTOR_HOST", old_collector.address().c_str());
  quarlo::DaemonCore core;
  core.reloadConfig();
  ASSERT_EQ(1, core.getCollectorList()->number());
  jovalin::Jovalin record = machine("moved", 1);
  EXPECT_EQ(0, core.UpdateCollectors(quarlo::UPDATE_STARTD_AD, &record, nullptr, false));

  const std::string address = suite_daemon->loopback_address();
  suite_client->set("COLLECTOR_HOST", address.substr(1, address.size() - 2).c_str());
  core.reloadConfig();
  suite_client->set("COLLECTOR_HOST", "");
  ASSERT_EQ(1, core.getCollectorList()->number());
  EXPECT_STREQ(address.c_str(), core.getCollectorList()->collectorAt(0)->address());
  EXPECT_EQ(1, core.UpdateCollectors(quarlo::UPDATE_STARTD_AD, &record, nullptr, false));
  wait_for_records(1);
  const std::string stored = text(collector("state"), "Record0");
  EXPECT_NE(std::string::npos, stored.find("UpdateSequenceNumber = 2")) << stored;
  // The start time the daemon reports is the one its collectors were sent.
  int64_t start = 0;
  ASSERT_TRUE(core.collectorStartTime(start));
  EXPECT_NE(std::string::npos, stored.find("DaemonStartTime = " + std::to_string(start))) << stored;
}

// A collector named with port 0 reads its address file again when it
// updates: the file written after the handle was made is the one used.
TEST_F(Collectors, PortZeroReadsTheAddressFileAgain) {
  quarlo_test::TempDir dir;
  const std::string file = dir / "collector.address";
  suite_client->set("COLLECTOR_ADDRESS_FILE", file.c_str());
  quarlo::DCCollector handle("127.0.0.1:0", quarlo::UPDATE_VIA_TCP);
  EXPECT_EQ(0, handle.port());
  {
    std::ofstream out(file);
    out << suite_daemon->loopback_address() << "\n";
  }
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin record = machine("late", 1);
  const bool sent =
      handle.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &record, sequences, nullptr, false);
  suite_client->set("COLLECTOR_ADDRESS_FILE", "");
  EXPECT_TRUE(sent) << (handle.error() ? handle.error() : "");
  EXPECT_STREQ(suite_daemon->loopback_address().c_str(), handle.address());
  wait_for_records(1);
  EXPECT_NE(std::string::npos, text(collector("state"), "Record0").find("Name = \"late\""));
}

// Completions of non-blocking updates, in the order heard.
struct Completions {
  std::vector<bool> outcomes;
  static void hear(bool success, quarlo::Sock*, quarlo::ErrorStack*, const std::string&, bool,
                   void* data) {
    static_cast<Completions*>(data)->outcomes.push_back(success);
  }
};

// Non-blocking updates finish on a loop of this process: two sent before
// the connection exists share it, and when the start fails every queued
// update hears so once.
TEST_F(Collectors, NonBlockingUpdatesShareTheirStart) {
  quarlo::DaemonCore core;
  quarlo::daemonCore = &core;
  quarlo::AdSequenceTable sequences;

  quarlo::DCCollector live(suite_daemon->loopback_address().c_str(), quarlo::UPDATE_VIA_TCP);
  Completions sent;
  for (const char* name : {"q1", "q2"}) {
    jovalin::Jovalin record = machine(name, 1);
    EXPECT_TRUE(live.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &record, sequences, nullptr, true,
                                      &Completions::hear, &sent));
  }
  EXPECT_TRUE(sent.outcomes.empty());
  EXPECT_TRUE(core.runUntil([&] { return sent.outcomes.size() >= 2; }, 15000));
  EXPECT_EQ((std::vector<bool>{true, true}), sent.outcomes);
  wait_for_records(2);
  const jovalin::Jovalin state = collector("state");
  EXPECT_EQ(1, record_count(state, "Connections"));
  EXPECT_EQ(2, record_count(state, "Updates"));

  quarlo_test::RefusedPort refused;
  quarlo::DCCollector dead(refused.address().c_str(), quarlo::UPDATE_VIA_TCP);
  Completions failed;
  for (const char* name : {"d1", "d2", "d3"}) {
    jovalin::Jovalin record = machine(name, 1);
    EXPECT_TRUE(dead.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &record, sequences, nullptr, true,
                                      &Completions::hear, &failed));
  }
  EXPECT_TRUE(core.runUntil([&] { return failed.outcomes.size() >= 3; }, 15000));
  for (int turn = 0; turn < 3; ++turn) core.runOnce(50);
  EXPECT_EQ((std::vector<bool>{false, false, false}), failed.outcomes);
  quarlo::daemonCore = nullptr;
}

TEST_F(Collectors, AViewCollectorIsUpdatedOverUdp) {
  quarlo::DCCollector view(suite_daemon->loopback_address().c_str(), quarlo::UPDATE_BY_CONFIG_VIEW);
  ASSERT_FALSE(view.usesTcp());
  quarlo::AdSequenceTable sequences;
  jovalin::Jovalin record = machine("viewed", 1);
  EXPECT_TRUE(view.sendRecordUpdate(quarlo::UPDATE_STARTD_AD, &record, sequences, nullptr, false));
  wait_for_records(1);
  EXPECT_EQ(0, record_count(collector("state"), "Kept"));
}

// A collector's own record over UDP goes without the security handshake
// when it starts at once. Queued behind an update that waits for its
// session, it is started later, by that update's completion, with the
// handshake. Every one arrives.
TEST_F(Collectors, AQueuedUdpCollectorRecordStartsWithTheHandshake) {
  // This process needs an address of its own that is not the collector's.
  suite_client->set("USE_SHARED_PORT", "false");
  quarlo::DaemonCore core;
  quarlo::daemonCore = &core;
  core.SetupCommandSockets(-1);
  suite_client->set("USE_SHARED_PORT", "");
  ASSERT_NE(nullptr, core.InfoCommandAddress(-1));
  // No session yet: the first update's start negotiates one over TCP.
  quarlo::SecMan::forgetAllSessions();
  quarlo::AdSequenceTable sequences;
  quarlo::DCCollector udp(suite_daemon->loopback_address().c_str(), quarlo::UPDATE_VIA_UDP);
  quarlo_test::LogCapture log;
  Completions sent;
  const auto send = [&](int command, const char* type, const char* name) {
    jovalin::Jovalin record;
    record.InsertString("MyType", type);
    record.InsertString("Name", name);
    EXPECT_TRUE(udp.sendRecordUpdate(command, &record, sequences, nullptr, true, &Completions::hear,
                                     &sent));
  };
  send(quarlo::UPDATE_STARTD_AD, "Machine", "m1");
  send(quarlo::UPDATE_COLLECTOR_AD, "Collector", "queued");
  EXPECT_EQ(2u, udp.pendingCount());
  EXPECT_TRUE(core.runUntil([&] { return sent.outcomes.size() >= 2; }, 15000));
  send(quarlo::UPDATE_COLLECTOR_AD, "Collector", "at-once");
  EXPECT_TRUE(core.runUntil([&] { return sent.outcomes.size() >= 3; }, 15000));
  quarlo::daemonCore = nullptr;
  EXPECT_EQ((std::vector<bool>{true, true, true}), sent.outcomes);
  wait_for_records(3);
  std::vector<std::string> starts;
  for (const std::string& line : log.lines()) {
    if (line.rfind("SECMAN: command ", 0) != 0 || line.find(" UDP port ") == std::string::npos) {
      continue;
    }
    const size_t name = line.find(' ', std::string("SECMAN: command ").size()) + 1;
    starts.push_back(line.substr(name, line.find(' ', name) - name) + " " +
                     line.substr(line.rfind('(')));
  }
  EXPECT_EQ((std::vector<std::string>{"UPDATE_STARTD_AD (non-blocking).",
                                      "UPDATE_COLLECTOR_AD (non-blocking).",
                                      "UPDATE_COLLECTOR_AD (non-blocking, raw)."}),
            starts);
}

TEST_F(Collectors, ScheddTokens) {
  struct TokenCase {
    const char* reply;
    bool granted;
    const char* subsystem;
    int code;
    const char* message;
  };
  const std::string at = "remote collector at '" + suite_daemon->loopback_address() + "'";
  const std::string bug =
      "BUG! DCCollector::requestScheddToken() received a malformed ad, containing no resulting "
      "token and no error message, from " +
      at;
  const TokenCase cases[] = {
      {"Token=tok-123", true, nullptr, 0, nullptr},
      {"ErrorString=not allowed;ErrorCode=7", false, "DAEMON", 7, "not allowed"},
      {"ErrorString=not allowed", false, "DAEMON", -1, "not allowed"},
      {"ErrorString=not allowed;ErrorCode=0", false, "DAEMON", -1, "not allowed"},
      {"", false, "DAEMON", 1, bug.c_str()},
      {"Token=", false, "DAEMON", 1, bug.c_str()},
  };
  quarlo::DCCollector handle(suite_daemon->loopback_address().c_str());
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.reply);
    collector(std::string("token ") + c.reply);
    quarlo::ErrorStack errors;
    std::string token;
    EXPECT_EQ(c.granted,
              handle.requestScheddToken("s1@hostA", {"READ", "WRITE"}, 600, token, &errors));
    if (c.granted) {
      EXPECT_EQ("tok-123", token);
      continue;
    }
    EXPECT_STREQ(c.subsystem, errors.subsystemAt(0));
    EXPECT_EQ(c.code, errors.codeAt(0));
    EXPECT_STREQ(c.message, errors.messageAt(0));
  }
  const std::string request = text(collector("state"), "TokenRequest");
  EXPECT_NE(std::string::npos, request.find("LimitAuthorization = \"READ,WRITE\"")) << request;
  EXPECT_NE(std::string::npos, request.find("TokenLifetime = 600")) << request;
  EXPECT_NE(std::string::npos, request.find("Name = \"s1@hostA\"")) << request;
}

// A handle with a pool finds its daemon through the pool's collector: a
// named daemon by Name, a startd named without '@' by Machine. The found
// record's address and version end up in the handle.
TEST_F(Collectors, HandlesFindTheirDaemonThroughThePool) {
  suite_client->world.security.addresses.answer("hostB", {"10.0.0.5"}, "hostB.example.org");
  jovalin::Jovalin scheduler;
  scheduler.InsertString("MyType", "Scheduler");
  scheduler.InsertString("Name", "s1@hostA");
  scheduler.InsertString("Machine", "hostA");
  scheduler.InsertString("MyAddress", "<127.0.0.1:7001>");
  scheduler.InsertString("QuarloVersion", "$QuarloVersion: 9.1.0 2026-01-01 $");
  scheduler.InsertString("QuarloPlatform", "$QuarloPlatform: X86_64-Linux $");
  store(quarlo::UPDATE_SCHEDD_AD, scheduler, nullptr);
  jovalin::Jovalin decoy = scheduler;
  decoy.InsertString("Name", "s2@hostA");
  decoy.InsertString("MyAddress", "<127.0.0.1:7002>");
  store(quarlo::UPDATE_SCHEDD_AD, decoy, nullptr);
  jovalin::Jovalin startd = machine("slot1@hostB", 1);
  startd.InsertString("Machine", "hostB.example.org");
  startd.InsertString("MyAddress", "<127.0.0.1:7003>");
  startd.InsertString("QuarloVersion", "$QuarloVersion: 9.1.0 2026-01-01 $");
  startd.InsertString("QuarloPlatform", "$QuarloPlatform: X86_64-Linux $");
  store(quarlo::UPDATE_STARTD_AD, startd, nullptr);
  wait_for_records(3);

  const std::string pool = suite_daemon->loopback_address();
  quarlo::Daemon schedd(quarlo::DT_SCHEDD, "s1@hostA", pool.c_str());
  ASSERT_TRUE(schedd.locate()) << (schedd.error() ? schedd.error() : "");
  EXPECT_STREQ("<127.0.0.1:7001>", schedd.address());
  EXPECT_EQ(7001, schedd.port());
  EXPECT_STREQ("hostA", schedd.alias());
  EXPECT_STREQ("$QuarloVersion: 9.1.0 2026-01-01 $", schedd.version());
  EXPECT_STREQ("$QuarloPlatform: X86_64-Linux $", schedd.platform());

  quarlo::Daemon by_machine(quarlo::DT_STARTD, "hostB", pool.c_str());
  ASSERT_TRUE(by_machine.locate()) << (by_machine.error() ? by_machine.error() : "");
  EXPECT_STREQ("<127.0.0.1:7003>", by_machine.address());

  quarlo::Daemon missing(quarlo::DT_SCHEDD, "s9@hostA", pool.c_str());
  EXPECT_FALSE(missing.locate());
  EXPECT_STREQ("Can't find address for schedd s9@hostA", missing.error());
  EXPECT_EQ(3, record_count(collector("state"), "Queries"));
}

// A collector's answer whose record holds, in one attribute the client
// reads, a chain of strings that each join the next with itself: a
// kilobyte that doubles sixty times. The query hands the record on
// unevaluated; locating the daemon from it fails, within the evaluator's
// bound, with an error that says so, and takes no address from it.
TEST_F(Collectors, ARecordHoldingAChainFailsTheLocateWithTheBoundsError) {
  for (const char* attribute : {"MyAddress", "QuarloVersion", "Machine"}) {
    SCOPED_TRACE(attribute);
    collector("clear");
    jovalin::Jovalin scheduler;
    scheduler.InsertString("MyType", "Scheduler");
    scheduler.InsertString("Name", "s1@hostA");
    scheduler.InsertString("Machine", "hostA");
    scheduler.InsertString("MyAddress", "<127.0.0.1:7001>");
    scheduler.InsertString("QuarloVersion", "$QuarloVersion: 9.1.0 2026-01-01 $");
    scheduler.InsertExprText(attribute, "c0");
    for (int level = 0; level < 60; ++level) {
      const std::string next = "c" + std::to_string(level + 1);
      scheduler.InsertExprText("c" + std::to_string(level), "strcat(" + next + ", " + next + ")");
    }
    scheduler.InsertString("c60", "<127.0.0.1:7001>");
    store(quarlo::UPDATE_SCHEDD_AD, scheduler, nullptr);
    wait_for_records(1);

    const std::string pool = suite_daemon->loopback_address();
    QuarloQuery schedulers(quarlo::QRT_SCHEDULER);
    quarlo::JovalinList records;
    EXPECT_EQ(quarlo::QUERY_OK, fetch(schedulers, records));
    EXPECT_EQ(1, records.length());
    // Timed less what this thread and the collector waited for a processor.
    const quarlo_test::WorkTimer locating(suite_daemon->pid());
    quarlo::Daemon schedd(quarlo::DT_SCHEDD, "s1@hostA", pool.c_str());
    EXPECT_FALSE(schedd.locate(quarlo::LOCATE_FULL));
    const quarlo_test::WorkTimes took = locating.finish();
    EXPECT_STREQ(
        "The record for schedd s1@hostA passed the bound of work or size an evaluation may spend",
        schedd.error());
    EXPECT_EQ(nullptr, schedd.address());
    EXPECT_LT(took.relayed_net_ms(), 5000) << took.text();
  }
}

// A daemon publishing its record through UpdateCollectors: DAEMON_SHUTDOWN
// holds from the second update on and starts one graceful shutdown, the
// fast one holds from the third and ends the daemon.
TEST_F(Collectors, PublishedUpdatesRunTheShutdownExpressions) {
  const std::string address = suite_daemon->loopback_address();
  quarlo_test::TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(
      {"COLLECTOR_HOST=" + address.substr(1, address.size() - 2), "TESTD_PUBLISH_COUNT=3",
       "DAEMON_SHUTDOWN=UpdateCount >= 2", "DAEMON_SHUTDOWN_FAST=UpdateCount >= 3",
       "TESTD_GRACEFUL_STAYS=true", "TESTD_FAST_EXIT_STATUS=99",
       // Two unrelated daemons: no family session between them, and the
       // publisher, as a client, accepts the collector it reaches.
       "SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*"});
  options.report = false;
  TestDaemon publisher(options);
  ASSERT_TRUE(publisher.ok());
  EXPECT_EQ(99, publisher.wait_for_exit(30000)) << publisher.log();
  const std::string log = publisher.log();
  const auto occurrences = [&log](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1, occurrences("The DaemonShutdown expression \"UpdateCount >= 2\" evaluated to "
                           "TRUE: starting graceful shutdown"));
  EXPECT_EQ(1, occurrences("The DaemonShutdownFast expression \"UpdateCount >= 3\" evaluated "
                           "to TRUE: starting fast shutdown"));
  EXPECT_EQ(1, occurrences("test daemon: dc_main_shutdown_graceful"));
  EXPECT_EQ(1, occurrences("test daemon: dc_main_shutdown_fast"));
  EXPECT_EQ(1, occurrences("test daemon: published update 2 to 1 collectors"));

  // Each update reached the collector over the one connection and replaced
  // the publisher's record, which the collector reads whole.
  for (int waited = 0; waited < 250 && record_count(collector("state"), "Updates") < 3; ++waited) {
    usleep(20000);
  }
  const jovalin::Jovalin state = collector("state");
  EXPECT_EQ(1, record_count(state, "Connections")) << log;
  EXPECT_EQ(3, record_count(state, "Updates")) << log;
  ASSERT_EQ(1, record_count(state, "Records")) << suite_daemon->log();
  const std::string stored = text(state, "Record0");
  EXPECT_NE(std::string::npos, stored.find("Name = \"publisher\"")) << stored;
  EXPECT_NE(std::string::npos, (stored + ";").find("UpdateCount = 3;")) << stored;
}

}  // namespace
}  // namespace collector_role_test
