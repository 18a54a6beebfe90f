// A daemon that runs its command handlers on a worker pool of two (the
// collector's, named by its local name): handlers run on the workers, in
// the daemon's privilege state, and a client stalled in the middle of its
// request holds up neither the loop nor a second client; both get whole
// answers. The same for the collector role's queries: a client stalled in
// its query record, after the command's handshake, holds up no second
// query. One daemon serves the suite.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/stalling_relay.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/quarlo_daemon_client/collectors/lenient_evaluation.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace worker_pool_daemon_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::StallingRelay;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// A plain TESTD_ECHO in raw bytes; the answer's text, or "<...>" saying
// what failed. The socket layer of this process stays with the other client.
std::string raw_echo(int port, const std::string& text) {
  const int fd = quarlo_test::raw_connection(port);
  if (fd < 0) return "<no connection>";
  std::string answer = "<no answer>";
  if (quarlo_test::send_bytes(
          fd, quarlo_test::packet(1, quarlo_test::int_bytes(quarlo_test::TESTD_ECHO) +
                                         quarlo_test::string_bytes(text)))) {
    std::string reply;
    char bytes[512];
    ssize_t n = 0;
    // recv gives up after the connection's 10-second time-out.
    while (reply.find('\0', 5) == std::string::npos &&
           (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
      reply.append(bytes, static_cast<size_t>(n));
    }
    if (reply.size() > 5 && reply.find('\0', 5) != std::string::npos) {
      answer = reply.substr(5, reply.find('\0', 5) - 5);
    }
  }
  ::close(fd);
  return answer;
}

// The tids in the headers of the log lines that contain text, in order.
std::vector<int> tids_in_order(const std::string& log, const std::string& text) {
  static const std::regex header("\\(tid:([0-9]+)\\) ");
  std::vector<int> tids;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch found;
    if (line.find(text) != std::string::npos && std::regex_search(line, found, header)) {
      tids.push_back(std::stoi(found[1]));
    }
  }
  return tids;
}

HandshakeClient* suite_client = nullptr;
TestDaemon* suite_daemon = nullptr;

// The collector role's count of stored records; -1 without an answer.
int64_t stored_records() {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(suite_daemon->loopback_address().c_str(), 0, false, nullptr) != 1) return -1;
  int command = quarlo_test::TESTD_COLLECTOR;
  std::string order = "state";
  jovalin::Jovalin state;
  int64_t records = -1;
  sock.encode();
  if (sock.code(command) && sock.code(order) && sock.end_of_message()) {
    sock.decode();
    if (quarlo::getJovalin(sock, state)) state.ComputeAttrInt64("Records", records);
  }
  return records;
}

// Stores the machines m0, m1, ... (Memory 100, 200, ...) over one update
// connection, in order, and waits (bounded) until the role holds them.
bool store_machines(int n) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(suite_daemon->loopback_address().c_str(), 0, false, nullptr) != 1) return false;
  sock.encode();
  for (int i = 0; i < n; ++i) {
    jovalin::Jovalin record;
    record.InsertString("MyType", "Machine");
    record.InsertString("Name", "m" + std::to_string(i));
    record.InsertString("Machine", "host-m" + std::to_string(i));
    record.InsertInt("Memory", 100 * (i + 1));
    int command = quarlo::UPDATE_STARTD_AD;
    if (!sock.code(command) || quarlo::emitJovalin(sock, record) != 1 || !sock.end_of_message()) {
      return false;
    }
  }
  for (int waited = 0; waited < 500 && stored_records() < n; ++waited) usleep(20000);
  return stored_records() == n;
}

// A query's answer as "name:memory " per record, or "<query error n>".
std::string answer_of(quarlo::QuarloQuery& query, const std::string& collector) {
  quarlo::JovalinList records;
  const int result = query.fetchRecords(records, collector.c_str(), nullptr);
  if (result != quarlo::QUERY_OK) return "<query error " + std::to_string(result) + ">";
  std::string text;
  records.resetCursor();
  while (jovalin::Jovalin* record = records.advanceCursor()) {
    std::string name = "<no name>";
    int64_t memory = -1;
    record->ComputeAttrString("Name", name);
    record->ComputeAttrInt64("Memory", memory);
    text += name + ":" + std::to_string(memory) + " ";
  }
  return text;
}

// The query run by a child process, so that this process's client state
// stays with the other client; its answer, or "<...>" when the child gave
// none within the limit (then it is killed).
std::string answer_from_child(quarlo::QuarloQuery& query, const std::string& collector,
                              int timeout_ms) {
  int ends[2];
  if (::pipe(ends) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    const std::string answer = answer_of(query, collector);
    const bool written =
        ::write(ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string answer = pid < 0 ? "<no child>" : "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      answer = "<no answer in time>";
      ::kill(pid, SIGKILL);
      break;
    }
    char bytes[512];
    const ssize_t n = ::read(ends[0], bytes, sizeof bytes);
    if (n <= 0) break;
    answer.append(bytes, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return answer;
}

class WorkerPoolDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_client = new HandshakeClient;
    TestDaemonOptions options;
    options.arguments = {"-local-name", "COLLECTOR"};
    // The local name picks the log and the address file: those the fixture
    // reads. Plain packets, so that the relay can cut them.
    options.settings = {"COLLECTOR.TESTD_LOG=$(TESTD_LOG)",
                        "COLLECTOR.TESTD_ADDRESS_FILE=$(TESTD_ADDRESS_FILE)",
                        "THREAD_WORKER_POOL_SIZE=2",
                        "TESTD_COLLECTOR=true",
                        "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
                        "SEC_DEFAULT_ENCRYPTION=NEVER",
                        "SEC_DEFAULT_INTEGRITY=NEVER",
                        "ALLOW_WRITE=*",
                        "ALLOW_READ=*"};
    suite_daemon = new TestDaemon(options);
  }
  static void TearDownTestSuite() {
    // The exit command runs on a worker too, and the daemon leaves cleanly.
    if (suite_daemon->ok()) {
      EXPECT_EQ(0, suite_daemon->stop());
      EXPECT_EQ(std::string::npos, suite_daemon->errors().find("Sanitizer"))
          << suite_daemon->errors();
    }
    delete suite_daemon;
    delete suite_client;
    suite_daemon = nullptr;
    suite_client = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(suite_daemon->ok()); }
};

TEST_F(WorkerPoolDaemon, HandlersRunOnWorkersAndAStalledClientHoldsUpNoOther) {
  HandshakeClient& client = *suite_client;
  TestDaemon& daemon = *suite_daemon;
  StallingRelay relay(daemon.port());
  ASSERT_NE(0, relay.port());
  std::string first_answer = "<not started>";
  quarlo::StartCommandResult first_start = quarlo::StartCommandFailed;
  std::thread first([&] {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(20);
    const std::string address = "<127.0.0.1:" + std::to_string(relay.port()) + ">";
    if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return;
    first_start = client.start(&sock, quarlo::DC_NOP_WRITE);
    if (first_start == quarlo::StartCommandSucceeded) {
      first_answer = HandshakeClient::round_trip(sock, "first");
    }
  });

  // The daemon has the first client's command, and not the rest of its
  // request.
  for (int i = 0; i < 200 && !relay.stalled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(relay.stalled());

  // Meanwhile a second client is served whole.
  EXPECT_EQ("echo:second", raw_echo(daemon.port(), "second"));
  EXPECT_FALSE(daemon.log_has("for command 60021"))
      << "the first client's command ran before it was whole";

  relay.release();
  first.join();
  EXPECT_EQ(quarlo::StartCommandSucceeded, first_start) << client.errors.fullText();
  EXPECT_EQ("echo:first", first_answer);

  // Both handlers ran on workers, never on the main thread, and started in
  // the daemon's privilege state.
  const std::string log = daemon.log();
  const std::vector<int> first_on = tids_in_order(log, "for command 60021 (DC_NOP_WRITE) from");
  const std::vector<int> second_on = tids_in_order(log, "for command 90001 (TESTD_ECHO) from");
  ASSERT_EQ(1u, first_on.size()) << log;
  ASSERT_EQ(1u, second_on.size()) << log;
  EXPECT_GE(*first_on.begin(), 2);
  EXPECT_GE(*second_on.begin(), 2);
  EXPECT_NE(std::string::npos, log.find("(tid:1) test daemon: serving at"));
  EXPECT_EQ(std::string::npos, log.find("Handler returned with priv state")) << log;
}

// The query client's messages through the relay: the command with its
// security negotiation (0; a command open to all needs no authentication),
// then the query record in a message of its own (1). The daemon core calls
// the handler only once the record is whole: the stalled query waits on the
// loop, its handler not yet called.
constexpr int kQueryRecordMessage = 1;

TEST_F(WorkerPoolDaemon, AQueryStalledInItsRecordHoldsUpNoOtherQuery) {
  quarlo_test::LenientEvaluation lenient;
  ASSERT_TRUE(store_machines(3));
  const std::string query_call = "Calling HandleReq <Collector::query>";
  const std::string query_return = "Return from HandleReq <Collector::query>";
  const size_t calls_before = tids_in_order(suite_daemon->log(), query_call).size();
  const size_t returns_before = tids_in_order(suite_daemon->log(), query_return).size();

  StallingRelay relay(suite_daemon->port(), kQueryRecordMessage);
  ASSERT_NE(0, relay.port());
  std::string first_answer = "<not run>";
  std::thread first([&] {
    quarlo::QuarloQuery all(quarlo::QRT_MACHINE);
    first_answer = answer_of(all, "<127.0.0.1:" + std::to_string(relay.port()) + ">");
  });
  for (int i = 0; i < 200 && !relay.stalled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(relay.stalled());

  // A second query is answered whole meanwhile, and only its handler ran.
  quarlo::QuarloQuery by_memory(quarlo::QRT_MACHINE);
  by_memory.matchInteger(quarlo::MACHINE_MEMORY, 200);
  EXPECT_EQ("m1:200 ", answer_from_child(by_memory, suite_daemon->loopback_address(), 15000));
  EXPECT_EQ(calls_before + 1, tids_in_order(suite_daemon->log(), query_call).size())
      << "the stalled query's handler was called before its record was whole";

  relay.release();
  first.join();
  EXPECT_EQ("m0:100 m1:200 m2:300 ", first_answer);

  // Both handlers ran on workers of the pool.
  const std::string log = suite_daemon->log();
  const std::vector<int> calls = tids_in_order(log, query_call);
  const std::vector<int> returns = tids_in_order(log, query_return);
  ASSERT_EQ(calls_before + 2, calls.size()) << log;
  ASSERT_EQ(returns_before + 2, returns.size()) << log;
  EXPECT_GE(calls[calls_before], 2);
  EXPECT_GE(calls[calls_before + 1], 2);
}

}  // namespace
}  // namespace worker_pool_daemon_test
