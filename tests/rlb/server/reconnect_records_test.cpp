// The broker server's reconnect records and file, on a daemon core of the
// test's own (no command sockets: it is told its address) with SPOOL in a
// temporary directory.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_platform/clock/clock.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_stats.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace reconnect_records_test {
namespace {

using quarlo::RLBReconnectRecord;
using quarlo::RLBServer;
using quarlo_test::file_exists;
using quarlo_test::read_file;
using quarlo_test::write_file;

// Each test builds one of these before any server, because configure() takes the spool directory,
// the sweep interval and the daemon's address from what the constructor sets up here.
class BrokerServerWorld {
 public:
  // Without capture the log stays as it was (a fatal message goes to
  // standard error then, where a death test reads it).
  explicit BrokerServerWorld(const char* own_address = "<127.0.0.1:9618>", bool capture = true) {
    if (capture) log.emplace();
    world.set("SPOOL", spool.path().c_str());
    // The sweep tests count on this number: with 1200 seconds between sweeps, a record expires
    // once it is more than 2400 seconds old.
    world.set("RLB_SWEEP_INTERVAL", "1200");
    core.setOwnCommandAddress(own_address);
    quarlo::daemonCore = &core;
  }
  // The wall clock is shared by the whole process, so a time fixed or shifted by one test would
  // otherwise carry over into the next.
  ~BrokerServerWorld() { quarlo_platform::reset_wall_clock(); }

  // The default reconnect file of <127.0.0.1:9618>.
  std::string default_file() const { return spool / "127.0.0.1-9618.rlb_reconnect"; }

  // A server configured now, after the file (when given) was written.
  std::unique_ptr<RLBServer> server_with_file(const std::string& lines) {
    // Empty text writes nothing and leaves an existing file alone, which lets a test start a
    // second server on the file the first one left.
    if (!lines.empty()) write_file(default_file(), lines);
    auto server = std::make_unique<RLBServer>();
    server->configure();
    return server;
  }

  // Members are destroyed in reverse order, so the core goes first, then the log capture, the
  // temporary directory and the settings.
  quarlo_test::AddressWorld world;
  quarlo_test::TempDir spool;
  // Empty when the world was built without capture, so only tests that capture may dereference it.
  std::optional<quarlo_test::LogCapture> log;
  quarlo::DaemonCore core;
};

std::unique_ptr<RLBReconnectRecord> record(uint32_t id, uint32_t cookie, int64_t last_alive) {
  return std::make_unique<RLBReconnectRecord>(id, cookie, "127.0.0.1", last_alive);
}

TEST(RlbReconnectRecords, LoadingMovesTheNextIdPastTheHighestPlusAHundred) {
  const struct {
    const char* lines;
    // Ids 5 and 9 in either order give 9 + 1 + 100 = 110. For the ::1 line the unsigned sum
    // 4294967201 + 100 passes 2^32 and wraps round to 5.
    uint32_t next_id;
    size_t records;
  } cases[] = {
      {"127.0.0.1 5 11\n127.0.0.1 9 12\n", 110, 2},
      {"127.0.0.1 1 7\n", 101, 1},  // an id equal to the next id does not move it
      {"127.0.0.1 9 12\n127.0.0.1 5 11\n", 110, 2},
      {"::1 4294967200 1\n", 4294967201u + 100u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // A world for each case gives each its own spool directory, so no file is left over from the
    // case before.
    BrokerServerWorld world;
    auto server = world.server_with_file(c.lines);
    EXPECT_EQ(server->nextBrokerId(), c.next_id);
    EXPECT_EQ(server->reconnectRecordCount(), c.records);
    EXPECT_TRUE(world.log->has_line_containing("RLB: loaded " + std::to_string(c.records) +
                                               " reconnect records from " + world.default_file()));
  }
}

TEST(RlbReconnectRecords, InvalidLinesAreLoggedWithTheirNumbersAndSkipped) {
  BrokerServerWorld world;
  auto server = world.server_with_file(
      "127.0.0.1 5\n"      // two fields
      "127.0.0.1 abc 3\n"  // non-numeric id
      "127.0.0.1 7 8\n"
      "127.0.0.1 8 zz\n"    // non-numeric cookie
      "127.0.0.1 -1 3\n");  // not a 32-bit id
  // Only the third line, id 7 with cookie 8, is well formed; the bad lines before it must not stop
  // the loading.
  EXPECT_EQ(server->reconnectRecordCount(), 1u);
  ASSERT_NE(server->findReconnectRecord(7), nullptr);
  // Each on a line of its own: the next message does not run onto it.
  for (int line : {1, 2, 4, 5}) {
    EXPECT_TRUE(world.log->has_line("RLB: ERROR: line " + std::to_string(line) + " is invalid in " +
                                    world.default_file() + "."))
        << line;
  }
  EXPECT_FALSE(world.log->has_line_containing("line 3 is invalid"));
}

TEST(RlbReconnectRecords, ADuplicateIdReplacesTheStaleRecordWithoutCountingIt) {
  BrokerServerWorld world;
  // The statistics are global and other tests in the process may have moved them, so only the
  // difference is checked.
  const int32_t registered_before = quarlo::rlb_server_stats.RLBEndpointsRegistered.value;
  auto server = world.server_with_file("10.0.0.1 5 1\n10.0.0.2 5 2\n");
  EXPECT_TRUE(world.log->has_line("RLBServer::AddReconnectInfo(): Found stale reconnect entry!"));
  EXPECT_EQ(server->reconnectRecordCount(), 1u);
  // Two lines were read but they share id 5, so the gauge goes up by one, not two.
  EXPECT_EQ(quarlo::rlb_server_stats.RLBEndpointsRegistered.value, registered_before + 1);
  const RLBReconnectRecord* kept = server->findReconnectRecord(5);
  ASSERT_NE(kept, nullptr);
  // The later line wins: both the cookie and the address come from the second record.
  EXPECT_EQ(kept->cookie, 2u);
  EXPECT_STREQ(kept->peer_ip, "10.0.0.2");
}

// Records past the bounds (per peer address, in all) are not kept: the
// oldest of the peer, or of the peer holding the most, gives way, and the
// file is rewritten to hold the records kept.
TEST(RlbReconnectRecords, LoadingKeepsTheNewestRecordsWithinTheBounds) {
  const struct {
    const char* per_peer;
    const char* in_all;
    const char* kept;
  } cases[] = {
      {"3", "100", "10.0.0.1 3 3\n10.0.0.1 4 4\n10.0.0.1 5 5\n10.0.0.2 6 6\n"},
      {"100", "4", "10.0.0.1 3 3\n10.0.0.1 4 4\n10.0.0.1 5 5\n10.0.0.2 6 6\n"},
      {"100", "100",
       "10.0.0.1 1 1\n10.0.0.1 2 2\n10.0.0.1 3 3\n10.0.0.1 4 4\n10.0.0.1 5 5\n10.0.0.2 6 6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.per_peer) + " per peer, " + c.in_all + " in all");
    BrokerServerWorld world;
    world.world.set("RLB_MAX_RECONNECT_RECORDS_PER_PEER", c.per_peer);
    world.world.set("RLB_MAX_RECONNECT_RECORDS", c.in_all);
    const std::string all =
        "10.0.0.1 1 1\n10.0.0.1 2 2\n10.0.0.1 3 3\n10.0.0.1 4 4\n10.0.0.1 5 5\n10.0.0.2 6 6\n";
    auto server = world.server_with_file(all);
    // Derived from the expected file, so the count and the log message below follow from the same
    // table entry.
    const bool dropped = std::string(c.kept) != all;
    EXPECT_EQ(dropped ? 4u : 6u, server->reconnectRecordCount());
    EXPECT_EQ(c.kept, read_file(world.default_file()));
    // Compared with dropped rather than expected true, so that the case within both bounds also
    // checks that the message is absent. The message names id 1, the oldest.
    EXPECT_EQ(dropped, world.log->has_line_containing(
                           "RLB: too many reconnect records (RLB_MAX_RECONNECT_RECORDS_PER_PEER " +
                           std::string(c.per_peer) + ", RLB_MAX_RECONNECT_RECORDS " + c.in_all +
                           "): dropped the oldest of a target not connected, of the busiest "
                           "peers: 10.0.0.1 with rlbid 1."));
  }
}

TEST(RlbReconnectRecords, TheFileIsNamedFromTheKnobOrFromSpoolAndTheOwnAddress) {
  const struct {
    const char* knob;  // RLB_RECONNECT_FILE, null when unset
    const char* own_address;
    // A knob that already contains ".rlb_reconnect" anywhere is used as it is; otherwise the
    // suffix is added. Without a knob the name is host, '-' and port, with a sock parameter taking
    // the place of the port and each colon of an IPv6 host turned into '-', so ::1 becomes --1.
    const char* name;  // "@" stands for SPOOL
  } cases[] = {
      {"@/broker", "<127.0.0.1:9618>", "@/broker.rlb_reconnect"},
      {"@/b.rlb_reconnect.old", "<127.0.0.1:9618>", "@/b.rlb_reconnect.old"},
      {nullptr, "<127.0.0.1:9618>", "@/127.0.0.1-9618.rlb_reconnect"},
      {nullptr, "<127.0.0.1:9618?sock=broker_7>", "@/127.0.0.1-broker_7.rlb_reconnect"},
      {nullptr, "<[::1]:9618>", "@/--1-9618.rlb_reconnect"},
      {nullptr, "<[fe80::1:2]:40000?PrivAddr=%3c10.0.0.1:9%3e>", "@/fe80--1-2-40000.rlb_reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_address);
    BrokerServerWorld world(c.own_address);
    // The temporary directory is known only at run time, so the table writes '@' and this puts the
    // path in its place.
    auto at_spool = [&](std::string text) {
      if (text[0] == '@') text = world.spool.path() + text.substr(1);
      return text;
    };
    if (c.knob) world.world.set("RLB_RECONNECT_FILE", at_spool(c.knob).c_str());
    RLBServer server;
    server.configure();
    EXPECT_EQ(server.reconnectFileName(), at_spool(c.name));
  }
}

TEST(RlbReconnectRecords, BrokerAddressDropsPrivateAddressAndBrokerContacts) {
  // The parameters are percent-encoded: %3c and %3e are the angle brackets, and %2317 is '#'
  // followed by 17. Of the three, only sock is expected to remain.
  BrokerServerWorld world(
      "<127.0.0.1:9618?PrivAddr=%3c10.0.0.1:9618%3e&RLBID=10.0.0.9:9620%2317&sock=broker>");
  RLBServer server;
  server.configure();
  EXPECT_EQ(server.brokerAddress(), "127.0.0.1:9618?sock=broker");
}

TEST(RlbReconnectRecords, ASweepPrunesRecordsOlderThanTwoIntervalsAndRewritesTheFile) {
  BrokerServerWorld world;
  const int64_t start = 1800000000;
  // Fixed before the server is configured, so that the first interval is counted from a known
  // second.
  quarlo_platform::fix_wall_clock(start);
  auto server = world.server_with_file("");
  // An aborted rewrite left this behind; it must not come back.
  write_file(world.default_file() + ".new", "10.9.9.9 77 1\n");
  const int64_t sweep_at = start + 1200;
  // At the sweep this record is exactly 2400 seconds old and the next one 2401, one on each side
  // of the limit.
  auto survivor = record(3, 30, sweep_at - 2400);
  auto expired = record(4, 40, sweep_at - 2401);
  // Appending writes the file and AddReconnectInfo fills memory. The append has to come first,
  // since the moves below leave these pointers null.
  for (auto* r : {survivor.get(), expired.get()}) ASSERT_TRUE(server->appendReconnectRecord(*r));
  server->AddReconnectInfo(std::move(survivor));
  server->AddReconnectInfo(std::move(expired));

  quarlo_platform::shift_wall_clock(1199);  // not yet a sweep interval
  server->sweepReconnectRecords();
  EXPECT_EQ(server->reconnectRecordCount(), 2u);
  EXPECT_EQ(read_file(world.default_file()), "127.0.0.1 3 30\n127.0.0.1 4 40\n");

  // This second completes the 1200, so the same call now prunes.
  quarlo_platform::shift_wall_clock(1);
  server->sweepReconnectRecords();
  EXPECT_EQ(server->reconnectRecordCount(), 1u);
  EXPECT_NE(server->findReconnectRecord(3), nullptr);
  EXPECT_TRUE(world.log->has_line("RLB: pruning 1 expired reconnect records."));
  EXPECT_EQ(read_file(world.default_file()), "127.0.0.1 3 30\n");
  EXPECT_FALSE(file_exists(world.default_file() + ".new"));

  // The file holds what memory holds: a fresh server loads exactly that.
  server.reset();
  auto reloaded = world.server_with_file("");
  EXPECT_EQ(reloaded->reconnectRecordCount(), 1u);
  // Id 3 gives 3 + 1 + 100 = 104. Had id 4 come back it would be 105, and with id 77 from the
  // leftover file 178.
  EXPECT_EQ(reloaded->nextBrokerId(), 104u);
}

TEST(RlbReconnectRecords, PruningTheLastRecordDeletesTheFile) {
  BrokerServerWorld world;
  quarlo_platform::fix_wall_clock(1800000000);
  auto server = world.server_with_file("127.0.0.1 6 60\n");
  ASSERT_EQ(server->reconnectRecordCount(), 1u);
  // The file line carries no time; a record loaded at the fixed second is past the limit of 2400
  // after this shift.
  quarlo_platform::shift_wall_clock(2401);
  server->sweepReconnectRecords();
  EXPECT_EQ(server->reconnectRecordCount(), 0u);
  EXPECT_FALSE(file_exists(world.default_file()));
}

TEST(RlbReconnectRecords, ARenamedFileIsMovedAndNotLoadedAgain) {
  BrokerServerWorld world;
  const std::string first = world.spool / "first.rlb_reconnect";
  const std::string second = world.spool / "second.rlb_reconnect";
  write_file(first, "127.0.0.1 5 50\n");
  // The target of the move already exists, so the test also shows that its old content is
  // replaced.
  write_file(second, "stale\n");
  world.world.set("RLB_RECONNECT_FILE", first.c_str());
  RLBServer server;
  server.configure();
  ASSERT_EQ(server.reconnectRecordCount(), 1u);
  ASSERT_EQ(server.nextBrokerId(), 106u);
  // A line the server never gave out: a reload would take it.
  write_file(first, "127.0.0.1 5 50\n127.0.0.1 60 6\n");

  world.world.set("RLB_RECONNECT_FILE", second.c_str());
  server.configure();
  EXPECT_EQ(server.reconnectFileName(), second);
  EXPECT_FALSE(file_exists(first));
  // The file is moved with its content untouched, including the line for id 60 that memory does
  // not know.
  EXPECT_EQ(read_file(second), "127.0.0.1 5 50\n127.0.0.1 60 6\n");
  EXPECT_EQ(server.reconnectRecordCount(), 1u);
  // Loading the moved file would have given two records and a next id of 60 + 1 + 100 = 161.
  EXPECT_EQ(server.nextBrokerId(), 106u);
}

using RlbReconnectRecordsDeathTest = ::testing::Test;

TEST_F(RlbReconnectRecordsDeathTest, WithoutSpoolOrAFileThatOpensTheProcessEnds) {
  // In this style the child process runs the test binary afresh up to the statement, instead of
  // going on from a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BrokerServerWorld world("<127.0.0.1:9618>", false);
        world.world.set("SPOOL", "");
        RLBServer server;
        server.configure();
      },
      ::testing::ExitedWithCode(4), quarlo_test::regex_quoted("Assertion ERROR on (spool)"));
  // The directory "missing" does not exist. configure() gets past that, but appending a record has
  // to open the file and ends the process with code 4.
  EXPECT_EXIT(
      {
        BrokerServerWorld world("<127.0.0.1:9618>", false);
        const std::string name = world.spool / "missing/broker";
        world.world.set("RLB_RECONNECT_FILE", name.c_str());
        RLBServer server;
        server.configure();  // nothing to load is no failure
        server.appendReconnectRecord(*record(1, 1, 0));
      },
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("RLB: Failed to open ") + ".*/missing/broker\\.rlb_reconnect: " +
          quarlo_test::regex_quoted("No such file or directory"));
}

}  // namespace
}  // namespace reconnect_records_test
