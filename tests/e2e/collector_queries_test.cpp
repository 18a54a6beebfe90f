// Collector queries against the test daemon's collector role: records by
// type and constraint, the limit and projection as sent, private records,
// generic types, queries that cannot run, and collectors that close in the
// middle of an answer or answer garbage. One daemon serves the suite; each
// case starts from a cleared role.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/records/compat_jovalin_list.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/quarlo_daemon_client/collectors/lenient_evaluation.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace collector_queries_test {
namespace {

using quarlo::QuarloQuery;
using quarlo_test::HandshakeClient;
using quarlo_test::TestDaemon;

// Both pointers are set in SetUpTestSuite and null again after TearDownTestSuite. The helpers
// below dereference suite_daemon without a check, so they may run only between the two.
HandshakeClient* suite_client = nullptr;
TestDaemon* suite_daemon = nullptr;

// The role's state record after the order ("fault ...", "clear", "state").
jovalin::Jovalin collector(const std::string& order) {
  // Stays empty on each early return. An empty record makes count() give -1, which no expected
  // number of records or queries equals, so a failed exchange shows up as a failed comparison.
  jovalin::Jovalin state;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(suite_daemon->loopback_address().c_str(), 0, false, nullptr) != 1) return state;
  int command = quarlo_test::TESTD_COLLECTOR;
  std::string text = order;
  // The command and the order's text go out as one message; decode() then turns the same socket
  // round for the reply.
  sock.encode();
  if (!sock.code(command) || !sock.code(text) || !sock.end_of_message()) return state;
  sock.decode();
  // A failed read may have filled in some attributes. Clearing them keeps the result either whole
  // or empty.
  if (!quarlo::getJovalin(sock, state)) state.RemoveAll();
  return state;
}

// The lookup's result is ignored: -1 remains when the attribute is missing or is no integer, so
// tests can expect -1 for an attribute that must be absent.
int64_t count(const jovalin::Jovalin& state, const char* name) {
  int64_t value = -1;
  state.ComputeAttrInt64(name, value);
  return value;
}

std::string text(const jovalin::Jovalin& record, const char* name) {
  std::string value = "<none>";
  record.ComputeAttrString(name, value);
  return value;
}

// One update as a publisher sends it, with an optional private record.
void store(int command, const jovalin::Jovalin& record, const jovalin::Jovalin* private_record) {
  // A failed ASSERT here returns from store() only. The calling test goes on, and its next
  // wait_for_records() then fails for want of the record.
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(suite_daemon->loopback_address().c_str(), 0, false, nullptr));
  sock.encode();
  ASSERT_TRUE(sock.code(command));
  ASSERT_EQ(1, quarlo::emitJovalin(sock, record));
  // The private record follows the public one inside the same message, so it must come before
  // end_of_message().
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
  // Up to 500 pauses of 20 ms, so about 10 s plus the time of the queries. A failed state query
  // counts as -1 and is simply tried again.
  for (int waited = 0; waited < 500 && count(collector("state"), "Records") < n; ++waited) {
    usleep(20000);
  }
  // Asks once more and wants equality, so a record too many fails as well as one too few.
  ASSERT_EQ(n, count(collector("state"), "Records"));
}

// Stores the machines m0, m1, ... one after another.
void store_machines(int n) {
  // Needs a role without records, since the wait after machine i expects exactly i + 1 in total.
  // Memory follows the index: m0 has 100, m1 200, m2 300.
  for (int i = 0; i < n; ++i) {
    store(quarlo::UPDATE_STARTD_AD, machine("m" + std::to_string(i), 100 * (i + 1)), nullptr);
    wait_for_records(i + 1);
  }
}

std::vector<std::string> names_of(quarlo::JovalinList& records) {
  std::vector<std::string> names;
  // Rewinds first, so it works wherever the cursor stood, but leaves it at the end: a caller that
  // walks the list again must reset it.
  records.resetCursor();
  while (jovalin::Jovalin* record = records.advanceCursor()) names.push_back(text(*record, "Name"));
  return names;
}

class CollectorQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_client = new HandshakeClient;
    quarlo_test::TestDaemonOptions options;
    options.settings = quarlo_test::claim_server_settings({"TESTD_COLLECTOR=true"});
    options.report = false;
    suite_daemon = new TestDaemon(options);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the daemon goes while the client object still exists.
    delete suite_daemon;
    delete suite_client;
    suite_daemon = nullptr;
    suite_client = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no case talks to a daemon that
    // did not start.
    ASSERT_TRUE(suite_daemon->ok());
    // Records and counters start from zero here; the totals the cases expect of "Records",
    // "Queries" and "Connections" rest on it.
    collector("clear");
  }

  int fetch(QuarloQuery& query, quarlo::JovalinList& records) {
    return query.fetchRecords(records, suite_daemon->loopback_address().c_str(), nullptr);
  }

  quarlo_test::LenientEvaluation lenient;
};

TEST_F(CollectorQueries, RecordsByTypeAndConstraint) {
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
  // names_of() left the cursor at the end, hence the reset before taking the first record, m0 with
  // memory 100.
  jovalin::Jovalin* first = (all.resetCursor(), all.advanceCursor());
  EXPECT_EQ(100, count(*first, "Memory"));

  // A collector that answers the int 0 at once: success without records.
  machines.matchString(quarlo::MACHINE_NAME, "nowhere");
  quarlo::JovalinList none;
  EXPECT_EQ(quarlo::QUERY_OK, fetch(machines, none));
  EXPECT_EQ(0, none.length());

  QuarloQuery by_memory(quarlo::QRT_MACHINE);
  // Two values for the same attribute widen the match: 200 or 300 finds m1 and m2. Were both
  // required, no record could match.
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
  // The four fetches above, the one without a match included. The many "state" orders sent while
  // waiting do not count as queries.
  EXPECT_EQ(4, count(collector("state"), "Queries"));
}

TEST_F(CollectorQueries, LimitAndProjectionAsSent) {
  store_machines(3);
  QuarloQuery limited(quarlo::QRT_MACHINE);
  limited.result_limit = 2;
  limited.setProjection("Name Memory");
  quarlo::JovalinList records;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(limited, records));
  EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), names_of(records));
  // Without this reset the loop would not run at all and its checks would pass unseen.
  records.resetCursor();
  while (jovalin::Jovalin* record = records.advanceCursor()) {
    // Exactly Name and Memory: even MyType is left out when the projection does not name it.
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
  // Fatal, because the next lines dereference the record.
  ASSERT_EQ(1, found.length());
  jovalin::Jovalin* record = (found.resetCursor(), found.advanceCursor());
  EXPECT_EQ("<127.0.0.1:7>", text(*record, "ScheddIpAddr"));
  EXPECT_EQ("$QuarloVersion: 9.1.0 x $", text(*record, "QuarloVersion"));
  // Stored as 5 above, so -1 shows that the projection dropped it.
  EXPECT_EQ(-1, count(*record, "TotalRunningJobs"));
}

TEST_F(CollectorQueries, PrivateAndGenericRecords) {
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
  // Three records were sent but two are counted: the private one belongs to p1's update and adds
  // nothing to "Records".
  wait_for_records(2);

  QuarloQuery private_query(quarlo::QRT_MACHINE_PRIVATE);
  quarlo::JovalinList privates;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(private_query, privates));
  ASSERT_EQ(1, privates.length());
  EXPECT_EQ("secret-capability", text(*(privates.resetCursor(), privates.advanceCursor()),
                                      "Capability"));

  QuarloQuery generic(quarlo::QRT_GENERIC);
  quarlo::JovalinList generics;
  ASSERT_EQ(quarlo::QUERY_OK, fetch(generic, generics));
  EXPECT_EQ((std::vector<std::string>{"w1"}), names_of(generics));
  generic.setGenericType("Widget");
  // Empties the list of w1, so that the length below speaks of the second fetch alone.
  generics.clearList();
  ASSERT_EQ(quarlo::QUERY_OK, fetch(generic, generics));
  // The stored widget has MyType "Generic", so asking for type "Widget" matches nothing, which is
  // still a success.
  EXPECT_EQ(0, generics.length());
}

TEST_F(CollectorQueries, QueriesThatCannotRunSendNothing) {
  quarlo::JovalinList records;
  // The cast makes a value that the query refuses as a type. The same object is used again at the
  // end, where the failed lookup of the collector is reported ahead of the bad type.
  QuarloQuery unknown(static_cast<quarlo::QueryRecordType>(12));
  EXPECT_EQ(quarlo::QUERY_BAD_TYPE, fetch(unknown, records));
  QuarloQuery broken(quarlo::QRT_MACHINE);
  // The comparison lacks its right-hand side, so the constraint does not parse.
  broken.andConstraint("Memory >");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, fetch(broken, records));
  // Both fetches failed before connecting; the connection that carries this "state" order is not
  // counted either.
  EXPECT_EQ(0, count(collector("state"), "Connections"));
  // No collector by that name: nothing to locate.
  EXPECT_EQ(quarlo::QUERY_NO_COLLECTOR, unknown.fetchRecords(records, "nosuchhost", nullptr));
  EXPECT_EQ(0, records.length());
}

TEST_F(CollectorQueries, PeerFaultsGiveCommunicationErrors) {
  store_machines(5);
  QuarloQuery machines(quarlo::QRT_MACHINE);

  // Five records are stored and the role closes after two, so the fetch fails with m0 and m1
  // already delivered.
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
  // All five are still there: the fault orders change how the role answers, not what it holds.
  EXPECT_EQ(5, all.length());
  // One query for each fetch: the closed one, the garbled one and the whole one.
  EXPECT_EQ(3, count(collector("state"), "Queries"));
}

}  // namespace
}  // namespace collector_queries_test
