// The transfer-queue client against the test daemon's manager role: slots
// granted with and without i/o reports, refusals and replies it cannot use,
// polls that wait, managers that die, revoke, reset or are not there, and
// after each the handle asking again with nothing left open. One daemon
// serves the whole suite; each case scripts the role afresh.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/transfer_queue/dc_transfer_queue.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/time/unix_time.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/quarlo_io/tcp/file_transfer_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace transfer_queue_test {
namespace {

using quarlo::DCTransferQueue;
using quarlo::TransferQueueContactInfo;
using quarlo_test::HandshakeClient;
using quarlo_test::record_count;
using quarlo_test::TestDaemon;

// These name the bare bool that RequestTransferQueueSlot takes as its first argument, where true
// means the client downloads.
constexpr bool kUpload = false;
constexpr bool kDownload = true;

// Joins the whole seconds and the leftover microseconds into one count, so 5 seconds and 250
// microseconds give 5000250. The elapsed times in the reports are compared in this unit.
int64_t usec_now() {
  int usec = 0;
  const int64_t seconds = quarlo::unix_time_usec(usec);
  return seconds * 1000000 + usec;
}

// The fields of a report line.
std::vector<unsigned long long> fields_of(const std::string& line) {
  // Reading stops at the first token that is not an unsigned number, so a malformed line gives
  // fewer fields. The caller checks the size before it indexes.
  std::istringstream in(line);
  std::vector<unsigned long long> out;
  for (unsigned long long value; in >> value;) out.push_back(value);
  return out;
}

// Positions in the vector from fields_of. Position 0 is the report's time and is indexed directly.
constexpr int kElapsed = 1, kBytesSent = 2, kBytesReceived = 3;

// The suite's daemon and the client's world.
HandshakeClient* suite_client = nullptr;
// Both pointers are set in SetUpTestSuite and are null outside the suite's lifetime, so the
// helpers below may be called only from a running case.
TestDaemon* suite_daemon = nullptr;

// The role's state record after the order ("script ...", "drop", "clear",
// "state").
jovalin::Jovalin manager(const std::string& order) {
  // The role answers each order with its state, so a caller can give an order and check the counts
  // from the same reply.
  return quarlo_test::role_record(suite_daemon->loopback_address(),
                                  quarlo_test::TESTD_TRANSFER_QUEUE, order);
}

std::string text(const jovalin::Jovalin& state, const std::string& name) {
  std::string value = "<none>";
  state.ComputeAttrString(name, value);
  return value;
}

// The state once the attribute reaches the value (bounded: the daemon
// reads what the client sent in its own time).
jovalin::Jovalin state_when(const char* name, int64_t value) {
  jovalin::Jovalin state;
  // The waits add up to at most 20000 ms in steps of 20, which is 1000 queries. The loop keeps the
  // last state read, so after a timeout the caller still gets a record to look into.
  for (int waited = 0; waited < 20000; waited += 20) {
    state = manager("state");
    if (record_count(state, name) == value) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout this fails the test without stopping it, since ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_EQ(value, record_count(state, name)) << name;
  return state;
}

// Builds a text such as "limit=upload;addr=" followed by the daemon's address. The directions
// named in the limit need a slot from the manager, and one left out goes ahead without asking.
TransferQueueContactInfo contact(const char* limit) {
  return TransferQueueContactInfo(
      (std::string(limit) + ";addr=" + suite_daemon->loopback_address()).c_str());
}

// A request and a poll that must be granted.
void granted(DCTransferQueue& queue, bool downloading) {
  // A fatal assertion here returns from this helper alone. The calling scenario carries on, though
  // the test is already marked as failed.
  std::string error;
  bool pending = true;
  ASSERT_TRUE(queue.RequestTransferQueueSlot(downloading, 10, "f", "1.0", nullptr, 10, error))
      << error;
  ASSERT_TRUE(queue.pollSlot(10, pending, error)) << error;
  EXPECT_FALSE(pending);
}

// One daemon for the suite; the cases share it, a few scenarios each, and
// each scenario starts from a cleared role and leaves no descriptor open.
class TransferQueueManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_client = new HandshakeClient;
    quarlo_test::TestDaemonOptions options;
    options.settings = quarlo_test::claim_server_settings({"TESTD_TRANSFER_QUEUE_MANAGER=true"});
    options.report = false;
    suite_daemon = new TestDaemon(options);
  }
  // The daemon goes first, the reverse of the order in which the two were made, and the pointers
  // are nulled so that nothing stale is left behind.
  static void TearDownTestSuite() {
    delete suite_daemon;
    delete suite_client;
    suite_daemon = nullptr;
    suite_client = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no scenario talks to a daemon
  // that did not start.
  void SetUp() override { ASSERT_TRUE(suite_daemon->ok()); }

  // The scenario is a plain function, so its handles and temporary directories are destroyed when
  // it returns and the second count sees what they left open. A failed ASSERT in it also just
  // returns, so the descriptor check still runs.
  static void run(const char* name, void (*scenario)()) {
    SCOPED_TRACE(name);
    manager("clear");
    suite_client->log.clear();
    const int descriptors_before = quarlo_test::open_descriptor_count();
    scenario();
    EXPECT_EQ(descriptors_before, quarlo_test::open_descriptor_count());
  }
};

// The contact limits downloads alone. The upload is granted with a poll of zero seconds and no
// connection, while the download on the same handle makes the first one.
void only_the_limited_direction_asks_for_a_slot() {
  DCTransferQueue queue(contact("limit=download"));
  std::string error;
  bool pending = true;
  EXPECT_TRUE(queue.RequestTransferQueueSlot(kUpload, 10, "f", "1.0", nullptr, 10, error));
  EXPECT_TRUE(queue.pollSlot(0, pending, error));
  EXPECT_EQ(0, record_count(manager("state"), "Connections"))
      << "an unlimited direction never connects";
  granted(queue, kDownload);
  EXPECT_EQ(1, record_count(manager("state"), "Connections"));
  queue.releaseSlot();
}

void grant_with_reports_counts_transfers_until_the_release() {
  // The number after grant is the report interval in seconds, which the checks on m_next_report
  // below rely on.
  manager("script grant:10");
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "big", std::string(200000, 'x'));
  quarlo_test::write_file(dir / "small", std::string(50000, 'y'));
  DCTransferQueue queue(contact("limit=upload,download"));
  std::string error;
  bool pending = true;
  ASSERT_TRUE(queue.RequestTransferQueueSlot(kUpload, 200000, "in.dat", "7.0", "alice", 10, error))
      << error;
  // The client starts its elapsed clock somewhere inside the poll, so the times on both sides of
  // it give the limits for the elapsed field checked later.
  const int64_t before_grant = usec_now();
  ASSERT_TRUE(queue.pollSlot(10, pending, error)) << error;
  const int64_t after_grant = usec_now();
  EXPECT_FALSE(pending);
  EXPECT_TRUE(queue.slotStillValid());

  // A second request of the same direction uses the slot held.
  EXPECT_TRUE(queue.RequestTransferQueueSlot(kUpload, 5, "more.dat", "7.0", nullptr, 10, error));
  EXPECT_TRUE(queue.pollSlot(0, pending, error));

  // A file sent over a socket given the handle adds to its counters.
  const auto send_file = [&](const char* name) {
    // Only the sending side is given the queue handle. The receiving side runs without one, which
    // is why the bytes received stay at zero in the reports.
    quarlo_test::ReliPair pair;
    const quarlo_test::TransferOutcome out = quarlo_test::transfer(
        pair.a, pair.b,
        [&](quarlo::ReliSock& s, int64_t& n) {
          return s.put_file(n, (dir / name).c_str(), 0, -1, &queue);
        },
        [&](quarlo::ReliSock& s, int64_t& n) {
          return s.get_file(n, (dir / "copy").c_str(), false);
        });
    EXPECT_EQ(0, out.put);
    EXPECT_EQ(0, out.get);
  };
  send_file("big");
  // The report clock, driven with given times: nothing before the interval
  // is up, a report when it is.
  const int64_t due = queue.m_next_report;
  // The first report is due ten seconds after the grant, with a second of slack each way for
  // rounding to whole seconds. A grant at second 1000 is due at 1010, and 1009 to 1011 pass.
  EXPECT_GE(due, after_grant / 1000000 + 9);
  EXPECT_LE(due, after_grant / 1000000 + 11);
  queue.maybeReportIO(static_cast<time_t>(due - 1));
  // The counter still holding the whole big file shows that no report went out, because sending
  // one sets it back to zero.
  EXPECT_EQ(200000u, queue.m_recent_bytes_sent) << "no report before the time";
  const int64_t before_report = usec_now();
  queue.maybeReportIO(static_cast<time_t>(due));
  const int64_t after_report = usec_now();
  EXPECT_EQ(0u, queue.m_recent_bytes_sent);
  // The next time is the due time plus the interval of 10, so the scenario can pass due + 10 for
  // the second report without any real waiting.
  EXPECT_EQ(due + 10, queue.m_next_report);
  send_file("small");
  queue.maybeReportIO(static_cast<time_t>(due + 10));
  // The release sends one last report before it closes the connection, even though nothing was
  // transferred since the second one. That makes three in all.
  queue.releaseSlot();
  EXPECT_EQ(nullptr, queue.queue_socket());

  // The role counts the disconnect after it has read what came before it on the connection, so
  // waiting for it also waits for the three reports.
  const jovalin::Jovalin state = state_when("Disconnects", 1);
  ASSERT_EQ(3, record_count(state, "Reports")) << "two on the clock and the last on release";
  std::vector<std::vector<unsigned long long>> reports;
  for (int i = 0; i < 3; ++i) {
    const std::string line = text(state, "Report" + std::to_string(i));
    reports.push_back(fields_of(line));
    // This has to be fatal, since the checks below index the fields without looking at the size
    // again.
    ASSERT_EQ(8u, reports.back().size()) << line;
  }
  // The first field is the time given to maybeReportIO, not the clock's, so it can be compared
  // exactly.
  EXPECT_EQ(static_cast<unsigned long long>(due), reports[0][0]);
  EXPECT_EQ(static_cast<unsigned long long>(due + 10), reports[1][0]);
  // The shortest possible span runs from the end of the grant to the start of the report, the
  // longest from the start of the grant to the end of the report. With a grant between 100 and 300
  // and a report between 5000 and 5400, the elapsed time must lie from 4700 to 5300.
  EXPECT_GE(reports[0][kElapsed], static_cast<unsigned long long>(before_report - after_grant));
  EXPECT_LE(reports[0][kElapsed], static_cast<unsigned long long>(after_report - before_grant));
  EXPECT_EQ(200000u, reports[0][kBytesSent]);
  EXPECT_EQ(50000u, reports[1][kBytesSent]) << "the counters start again after a report";
  EXPECT_EQ(0u, reports[2][kBytesSent]);
  EXPECT_EQ(0u, reports[0][kBytesReceived] + reports[1][kBytesReceived]);

  ASSERT_EQ(1, record_count(state, "Requests")) << "the second request sent nothing";
  EXPECT_EQ(1, record_count(state, "Connections"));
  jovalin::Jovalin request;
  std::string lines = text(state, "Request0");
  // The role gives the request on one line with "; " between the attributes, and the parser wants
  // one attribute on each line. "A = 1; B = 2" becomes two lines. This works because none of the
  // values used here contains that separator.
  for (size_t at = lines.find("; "); at != std::string::npos; at = lines.find("; ", at)) {
    lines.replace(at, 2, "\n");
  }
  ASSERT_TRUE(quarlo::parse_jovalin_text_lines(lines.c_str(), request));
  // Starts as true so that a lookup which sets nothing cannot pass for the false that is expected.
  bool downloading = true;
  EXPECT_TRUE(request.ComputeAttrBoolExact("Downloading", downloading));
  EXPECT_FALSE(downloading);
  EXPECT_EQ("in.dat", text(request, "FileName"));
  EXPECT_EQ("7.0", text(request, "JobId"));
  EXPECT_EQ("alice", text(request, "User"));
  EXPECT_EQ(200000, record_count(request, "SandboxSize"));
  EXPECT_EQ(0, record_count(state_when("Open", 0), "Open"));
}

// The second grant of a handle comes without ReportInterval: the interval
// of the first does not carry over to it.
void grant_without_report_interval_reports_nothing() {
  // The bar separates the actions for successive requests: the first grant carries an interval of
  // 10, the second none.
  manager("script grant:10|grant");
  DCTransferQueue queue(contact("limit=download"));
  granted(queue, kDownload);
  queue.releaseSlot();
  EXPECT_EQ(1, record_count(state_when("Disconnects", 1), "Reports"))
      << "the first slot's last report";
  granted(queue, kDownload);
  // An hour ahead is far past any time that the first grant's interval of 10 seconds could have
  // set, so a carried-over interval would show up here as a second report.
  queue.maybeReportIO(time(nullptr) + 3600);
  queue.releaseSlot();
  // The wait is on Open because Disconnects is expected to stay at 1, the first slot's, and so
  // would not tell when the second connection has closed.
  const jovalin::Jovalin state = state_when("Open", 0);
  EXPECT_EQ(1, record_count(state, "Reports"));
  EXPECT_EQ(1, record_count(state, "Disconnects"));
  EXPECT_EQ(2, record_count(state, "Requests"));
  EXPECT_NE(std::string::npos, text(state, "Request1").find("Downloading = true"));
  EXPECT_EQ(std::string::npos, text(state, "Request1").find("User")) << "no queue user given";
}

// The action is appended to "script " for the manager, and the error is what pollSlot must then
// give.
struct RefusalCase {
  const char* action;
  // The error text, after "<peer>" has been replaced by the manager's.
  const char* error;
};

// The three ways a reply can fail a request: a refusal with a reason, a reply without a result,
// whose attributes are quoted in the error, and a connection closed with no reply at all.
constexpr RefusalCase kRefusals[] = {
    {"reject:no room for you",
     "Request to transfer files for 3.1 (out.dat) was rejected by "
     "<peer>: no room for you"},
    {"noresult",
     "Invalid transfer queue response from <peer> for job 3.1 (out.dat): "
     "ErrorString = \"busy\"\n"},
    {"close",
     "Failed to receive transfer queue response from <peer> for job 3.1 (initial file "
     "out.dat)."},
};

void refusals_and_unusable_replies_fail_with_their_text() {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.action);
    // run clears the role and the log once for the whole scenario, so each case does it again.
    // Otherwise the connection count of 2 checked below would include those of earlier cases.
    manager("clear");
    manager(std::string("script ") + c.action);
    suite_client->log.clear();
    DCTransferQueue queue(contact("limit=upload"));
    std::string error;
    bool pending = true;
    // The request succeeds even when the manager is going to refuse, because it only connects and
    // sends. The verdict comes with pollSlot.
    ASSERT_TRUE(queue.RequestTransferQueueSlot(kUpload, 10, "out.dat", "3.1", nullptr, 10, error));
    ASSERT_NE(nullptr, queue.queue_socket());
    // The peer's text is taken while the request's socket is known to exist, before the poll that
    // fails.
    const std::string peer = queue.queue_socket()->peer_text();
    std::string expected = c.error;
    expected.replace(expected.find("<peer>"), 6, peer);
    EXPECT_FALSE(queue.pollSlot(10, pending, error));
    EXPECT_FALSE(pending);
    EXPECT_EQ(expected, error);
    EXPECT_EQ(std::string::npos, error.find("claim-secret")) << "private attributes stay out";
    // The log is searched line by line and the text for noresult ends in a newline, so the part
    // before it is used. The other texts have no newline, and substr with npos keeps them whole.
    const std::string first_line = expected.substr(0, expected.find('\n'));
    EXPECT_TRUE(suite_client->log.has_line_containing(first_line));
    // Asked again, the same failure stands until the caller asks anew.
    EXPECT_FALSE(queue.pollSlot(0, pending, error));
    // A new request connects again.
    granted(queue, kUpload);
    // One connection for the failed request and one for the new one. The second poll of the failed
    // request made none.
    EXPECT_EQ(2, record_count(manager("state"), "Connections"));
    queue.releaseSlot();
  }
}

// The handler has to exist even though it does nothing: an ignored signal would not interrupt a
// wait, and the default action of SIGALRM ends the process.
void ignore_signal(int) {}

void pending_polls_wait_their_time_and_a_dying_manager_fails_them() {
  // With hold the manager keeps the request unanswered, so polls run out of time while the
  // connection stays up.
  manager("script hold");
  DCTransferQueue queue(contact("limit=download"));
  std::string error;
  bool pending = false;
  ASSERT_TRUE(queue.RequestTransferQueueSlot(kDownload, 10, "out.dat", "3.1", nullptr, 10, error));
  // pollSlot returns false both for a request still waiting and for one that failed. The pending
  // flag tells them apart, and it starts as false here to show that the poll sets it.
  EXPECT_FALSE(queue.pollSlot(0, pending, error));
  EXPECT_TRUE(pending);
  EXPECT_FALSE(queue.slotStillValid()) << "a pending request holds no slot";

  // A signal in the middle of the wait does not cut it short.
  struct sigaction quiet {
  }, previous{};
  // The flags stay zero from the initializer, so SA_RESTART is not set and an interrupted system
  // call returns to the client with EINTR instead of being resumed by the kernel.
  quiet.sa_handler = ignore_signal;
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(0, sigaction(SIGALRM, &quiet, &previous));
  // The zero interval makes the timer fire once, 200 ms from now, well inside the two-second poll
  // that follows. The handler is already installed by then.
  itimerval alarm_in{{0, 0}, {0, 200000}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &alarm_in, nullptr));
  const auto started = std::chrono::steady_clock::now();
  pending = false;
  EXPECT_FALSE(queue.pollSlot(2, pending, error));
  const auto waited = std::chrono::steady_clock::now() - started;
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(pending);
  // A wait that ended at the signal would last about 200 ms. The limit is 100 ms short of the full
  // two seconds to leave room for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));

  const std::string peer = queue.queue_socket()->peer_text();
  // The count is still 1, so the earlier polls waited on the one connection and did not open
  // others.
  EXPECT_EQ(1, record_count(manager("drop"), "Connections"));
  // The 20 seconds are only an upper limit, as the poll ends when it sees that the connection is
  // gone.
  EXPECT_FALSE(queue.pollSlot(20, pending, error));
  EXPECT_FALSE(pending);
  EXPECT_EQ("Failed to receive transfer queue response from " + peer +
                " for job 3.1 (initial file out.dat).",
            error);
  granted(queue, kDownload);
  queue.releaseSlot();
}

void a_slot_the_manager_closes_goes_bad() {
  DCTransferQueue queue(contact("limit=upload"));
  granted(queue, kUpload);
  ASSERT_TRUE(queue.slotStillValid());
  const std::string peer = queue.queue_socket()->peer_text();
  manager("drop");
  bool valid = true;
  // The manager's close reaches the client in its own time, so the slot may still look valid at
  // first. The loop asks again for up to 20 seconds and stops at the first false.
  for (int waited = 0; valid && waited < 20000; waited += 20) {
    valid = queue.slotStillValid();
    if (valid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(valid);
  const std::string expected =
      "Connection to transfer queue manager " + peer + " for f has gone bad.";
  EXPECT_TRUE(suite_client->log.has_line(expected));
  std::string error;
  bool pending = true;
  // The handle keeps the text from when the slot went bad, so a later poll fails with the same
  // words that were logged.
  EXPECT_FALSE(queue.pollSlot(0, pending, error));
  EXPECT_EQ(expected, error);
  // The broken connection holds no slot: a new request connects again.
  granted(queue, kUpload);
  EXPECT_EQ(2, record_count(manager("state"), "Connections"));
  queue.releaseSlot();
}

void a_manager_nobody_listens_for_is_a_connect_failure() {
  // Stays in scope for both attempts, so the address refuses connections throughout.
  const quarlo_test::RefusedPort refused;
  const std::string addr = refused.address();
  DCTransferQueue queue(TransferQueueContactInfo(addr.c_str(), false, false));
  // The second attempt shows that a failed connect leaves the handle usable, and that it fails the
  // same way again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(queue.RequestTransferQueueSlot(kUpload, 10, "out.dat", "3.1", nullptr, 5, error));
    // rfind with position 0 is a test for how the text starts. The middle depends on the connect
    // error, so only the start and the final period are pinned down.
    EXPECT_EQ(0u,
              error.rfind("Failed to connect to transfer queue manager for job 3.1 (out.dat): ", 0))
        << error;
    EXPECT_EQ('.', error.back());
    EXPECT_TRUE(suite_client->log.has_line(error));
    EXPECT_EQ(nullptr, queue.queue_socket());
  }
}

// The manager resets the connection right after the command: the request
// cannot be written (16 MB of queue user fill every buffer on the way), and
// the next request connects again instead of taking that connection for a
// slot.
void a_request_that_cannot_be_written_holds_no_slot() {
  // The first connection is reset and the second granted, so the same handle meets both.
  manager("script reset|grant");
  DCTransferQueue queue(contact("limit=upload"));
  const std::string huge_user(16 << 20, 'u');
  std::string error;
  EXPECT_FALSE(
      queue.RequestTransferQueueSlot(kUpload, 10, "out.dat", "3.1", huge_user.c_str(), 30, error));
  EXPECT_EQ(0u, error.rfind("Failed to write transfer request to ", 0)) << error;
  const std::string tail = " for job 3.1 (initial file out.dat).";
  // The min keeps substr from throwing when the error is shorter than the tail. An error of 10
  // characters is then compared whole and fails with a readable message.
  EXPECT_EQ(tail, error.substr(error.size() - std::min(error.size(), tail.size())));
  EXPECT_EQ(nullptr, queue.queue_socket());
  granted(queue, kUpload);
  const jovalin::Jovalin state = manager("state");
  // Both connections were accepted, but the one request counted is the second's, since the first
  // was never read in full.
  EXPECT_EQ(2, record_count(state, "Connections"));
  EXPECT_EQ(1, record_count(state, "Requests"));
  queue.releaseSlot();
}

// A fatal assertion ends only the scenario it is in, so the later ones in this test still run,
// each from a cleared role.
TEST_F(TransferQueueManager, GrantsReportsAndReleases) {
  run("unlimited direction", only_the_limited_direction_asks_for_a_slot);
  run("grant with reports", grant_with_reports_counts_transfers_until_the_release);
  run("grant without reports", grant_without_report_interval_reports_nothing);
}

TEST_F(TransferQueueManager, RefusalsAndPendingRequests) {
  run("refusals", refusals_and_unusable_replies_fail_with_their_text);
  run("pending", pending_polls_wait_their_time_and_a_dying_manager_fails_them);
}

TEST_F(TransferQueueManager, ManagersThatRevokeResetOrAreNotThere) {
  run("revoked", a_slot_the_manager_closes_goes_bad);
  run("nobody listens", a_manager_nobody_listens_for_is_a_connect_failure);
  run("write fails", a_request_that_cannot_be_written_holds_no_slot);
}

// The statement runs in the death test's child process, so the fatal exit ends that child and not
// the suite. The child asks for the second direction while it still holds the slot for the first.
// This case does not go through run, so the role is not cleared before it.
TEST_F(TransferQueueManager, AskingForTheOtherDirectionWhileASlotIsHeldIsFatal) {
  EXPECT_EXIT(
      {
        // The fatal text on standard error, where the death test reads it.
        quarlo::dprintf_install_outputs(nullptr, 0);
        DCTransferQueue queue(contact("limit=upload,download"));
        granted(queue, kDownload);
        std::string error;
        queue.RequestTransferQueueSlot(kUpload, 10, "f", "1.0", nullptr, 10, error);
      },
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (m_xfer_downloading == downloading)"));
}

}  // namespace
}  // namespace transfer_queue_test
