/*
 * Drives a ProcFamilyClient through the named pipe kPipe against a ScriptedPeer that plays the
 * daemon, and compares the bytes sent, the values handed back and the lines logged. A command has
 * two outcomes: its return value says whether the exchange went through, and its bool reference
 * says whether the daemon answered with code 0. Each test starts its peer or prepares the pipe
 * first, then initializes the client, and every command makes a connection of its own. Later tests
 * break the exchange at the connect, the result code or the body. The last test checks how pipe
 * names become socket paths.
 */
#include "quarlo_procd/proc_family_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/quarlo_procd/exchange_time_limit.h"
#include "tests/quarlo_procd/scripted_peer.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::FamilyDumpEntry;
using quarlo::FamilyUsage;
using quarlo::ProcFamilyClient;
using quarlo_test::ScriptedPeer;
using quarlo_test::words;

// The missing-pipe test spells this name out in the log text it expects, so the two must change
// together.
constexpr const char* kPipe = "//./pipe/procd_test";

// A line that ends with the text (a backtrace line carries its own header).
bool has_line_ending(const quarlo_test::LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    // The size check must come first: for a line shorter than the text the unsigned subtraction
    // would wrap and compare() would throw out_of_range.
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
  }
  return false;
}

// Pins the wire format of each command listed: a command number, its arguments as 4-byte words,
// then any string or table as raw bytes. A string is preceded by its length with the terminating
// NUL counted, so "ann" is sent as 4 and four bytes, and an empty login as 1 and a single NUL. The
// expected strings are built with explicit lengths because a plain literal would stop at the NUL.
TEST(ProcFamilyClient, EveryCommandSendsItsExactBytes) {
  quarlo::PidEnvID ancestry;
  ancestry.ancestors[0].active = 1;
  strcpy(ancestry.ancestors[0].envid, "QUARLO_ID=abc");
  // The struct travels as it lies in memory, so its raw bytes serve as the expected tail of the
  // request.
  std::string table(reinterpret_cast<const char*>(&ancestry), sizeof ancestry);

  struct Case {
    const char* name;
    std::function<bool(ProcFamilyClient&, bool&)> call;
    std::string request;
    std::string reply;
  } cases[] = {
      {"register", [](auto& c, bool& r) { return c.register_subfamily(100, 200, 60, r); },
       words({0, 100, 200, 60}), words({0})},
      {"environment",
       [&](auto& c, bool& r) { return c.track_family_via_environment(100, ancestry, r); },
       words({1, 100, 2564}) + table, words({0})},
      {"empty login", [](auto& c, bool& r) { return c.track_family_via_login(100, "", r); },
       words({2, 100, 1}) + std::string(1, '\0'), words({0})},
      {"login", [](auto& c, bool& r) { return c.track_family_via_login(7, "ann", r); },
       words({2, 7, 4}) + std::string("ann\0", 4), words({0})},
      {"glexec", [](auto& c, bool& r) { return c.use_glexec_for_family(7, "/p", r); },
       words({5, 7, 3}) + std::string("/p\0", 3), words({0})},
      {"signal", [](auto& c, bool& r) { return c.signal_process(7, 15, r); }, words({6, 7, 15}),
       words({0})},
      {"suspend", [](auto& c, bool& r) { return c.suspend_family(7, r); }, words({7, 7}),
       words({0})},
      {"continue", [](auto& c, bool& r) { return c.continue_family(7, r); }, words({8, 7}),
       words({0})},
      {"kill", [](auto& c, bool& r) { return c.kill_family(7, r); }, words({9, 7}), words({0})},
      {"unregister", [](auto& c, bool& r) { return c.unregister_family(7, r); }, words({11, 7}),
       words({0})},
      {"snapshot", [](auto& c, bool& r) { return c.snapshot(r); }, words({12}), words({0})},
      {"quit", [](auto& c, bool& r) { return c.quit(r); }, words({14}), words({0})},
      {"usage",
       [](auto& c, bool& r) {
         // Only the request matters in this table, so the usage read back is dropped; its contents
         // are checked in a test of their own.
         FamilyUsage usage{};
         return c.get_usage(7, usage, r);
       },
       words({10, 7}), words({0}) + std::string(72, '\1')},
      {"dump",
       [](auto& c, bool& r) {
         std::vector<FamilyDumpEntry> families;
         return c.dump(7, r, families);
       },
       words({13, 7}), words({0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer and client for each case keep peer.requests down to the one request under test.
    ScriptedPeer peer(kPipe);
    ASSERT_TRUE(peer.serve({{c.request.size(), c.reply}}));
    ProcFamilyClient client;
    ASSERT_TRUE(client.initialize(kPipe));
    bool response = false;
    EXPECT_TRUE(c.call(client, response));
    EXPECT_TRUE(response);
    peer.finish();
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(peer.requests[0], c.request);
  }
  // Three words take 12 bytes: 12 + 2564 for the table is 2576, and 12 + 1 for the lone NUL is 13.
  // The indexes depend on the order of the cases above.
  EXPECT_EQ(cases[1].request.size(), 2576u);
  EXPECT_EQ(cases[2].request.size(), 13u);
}

// Covers 0, an error in the middle, the highest named code 14, and the values just outside the
// range on either side, 15 and -1.
TEST(ProcFamilyClient, ResultCodesAreNamedAndAnythingElseIsUnexpected) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {{0, "SUCCESS"},
               {5, "ERROR: No family with the given PID is registered"},
               {14, "ERROR: No cgroup available for tracking"},
               {15, "Unexpected return code"},
               {-1, "Unexpected return code"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedPeer peer(kPipe);
    ASSERT_TRUE(peer.serve({{8, words({c.code})}}));
    quarlo_test::LogCapture log;
    ProcFamilyClient client;
    ASSERT_TRUE(client.initialize(kPipe));
    // Starts true, so an error code passes only if the client itself writes false.
    bool response = true;
    // An error code from the daemon is still a completed exchange, hence true here. The client
    // logs this command under the name "signal_family".
    EXPECT_TRUE(client.kill_family(9, response));
    EXPECT_EQ(response, c.code == 0);
    EXPECT_TRUE(
        log.has_line(std::string("Result of \"signal_family\" operation from ProcD: ") + c.text));
  }
}

TEST(ProcFamilyClient, UsageIsReadOnlyOnSuccessAndWhole) {
  FamilyUsage sent{};
  sent.user_cpu_seconds = 11;
  sent.sys_cpu_seconds = 22;
  sent.cpu_percent = 3.5;
  sent.max_image_kib = 4096;
  sent.process_count = 3;
  std::string body(reinterpret_cast<const char*>(&sent), sizeof sent);
  // A fill pattern no reply here contains, so a single byte written to the caller's struct on
  // failure shows up in memcmp.
  FamilyUsage untouched;
  memset(&untouched, 0x77, sizeof untouched);

  ScriptedPeer peer(kPipe);
  // Success; an error code (no body); a body cut short.
  ASSERT_TRUE(
      peer.serve({{8, words({0}) + body}, {8, words({5})}, {8, words({0}) + body.substr(0, 40)}}));
  ProcFamilyClient client;
  ASSERT_TRUE(client.initialize(kPipe));
  bool response = false;
  FamilyUsage usage = untouched;
  ASSERT_TRUE(client.get_usage(9, usage, response));
  EXPECT_TRUE(response);
  EXPECT_EQ(memcmp(&usage, &sent, sizeof usage), 0);

  usage = untouched;
  ASSERT_TRUE(client.get_usage(9, usage, response));
  EXPECT_FALSE(response);
  EXPECT_EQ(memcmp(&usage, &untouched, sizeof usage), 0);

  // Capturing starts only now, so the line found below belongs to the third call, whose body ends
  // after 40 bytes.
  quarlo_test::LogCapture log;
  EXPECT_FALSE(client.get_usage(9, usage, response));
  EXPECT_EQ(memcmp(&usage, &untouched, sizeof usage), 0);
  EXPECT_TRUE(log.has_line("ProcFamilyClient: error getting usage from ProcD"));
  peer.finish();
  // Three commands, three connections.
  EXPECT_EQ(peer.requests.size(), 3u);
}

TEST(ProcFamilyClient, DumpKeepsWhatTheDaemonSentAndRefusesAShortReply) {
  std::string record(24, 'r');
  ScriptedPeer peer(kPipe);
  // A dump reply is the result code, the number of families, then for each family three values,
  // its process count and that many 24-byte records. So {0, 1, 7, 8, 9, 2} announces one family
  // with values 7, 8, 9 and 48 bytes of records. The two huge counts have too little data behind
  // them and must end in a failed read, each with its own message.
  ASSERT_TRUE(peer.serve({
      {8, words({0, 0})},                                // no families
      {8, words({0, 1, 7, 8, 9, 2}) + record + record},  // one with two processes
      {8, words({0, 2000000000})},                       // a count that lies
      {8, words({0, 1, 7, 8, 9, 1000000000}) + record},  // records cut short
  }));
  ProcFamilyClient client;
  ASSERT_TRUE(client.initialize(kPipe));
  bool response = false;
  // Starts with three entries, so the reply without families must also empty the caller's vector.
  std::vector<FamilyDumpEntry> families(3);
  ASSERT_TRUE(client.dump(1, response, families));
  EXPECT_TRUE(response);
  EXPECT_TRUE(families.empty());

  ASSERT_TRUE(client.dump(1, response, families));
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].values[0], 7);
  EXPECT_EQ(families[0].values[2], 9);
  ASSERT_EQ(families[0].processes.size(), 2u);
  // The last byte of the second record shows that both records arrived in full.
  EXPECT_EQ(families[0].processes[1][23], 'r');

  quarlo_test::LogCapture log;
  EXPECT_FALSE(client.dump(1, response, families));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed reading family dump info from ProcD"));
  EXPECT_FALSE(client.dump(1, response, families));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed reading process dump info from ProcD"));
}

TEST(ProcFamilyClient, AMissingOrDeadPipeFailsTheExchange) {
  quarlo_test::TempDir root;
  // Pipe names map to socket files below this directory, so a new one guarantees that no such pipe
  // exists yet.
  setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
  quarlo_test::LogCapture log;
  ProcFamilyClient client;
  ASSERT_TRUE(client.initialize(kPipe));
  bool response = true;
  EXPECT_FALSE(client.snapshot(response));
  EXPECT_TRUE(
      has_line_ending(log,
                      "Could not open pipe handle '//./pipe/procd_test'. error 2 : The system "
                      "cannot find the file specified."));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed to start connection with ProcD"));

  // A socket file nobody listens on is the same.
  uint32_t error = 0;
  int listener = quarlo_platform::named_pipe_listen(kPipe, &error);
  ASSERT_GE(listener, 0);
  quarlo_platform::named_pipe_close(listener);
  // Without this the same message from the first attempt would satisfy the check below.
  log.clear();
  EXPECT_FALSE(client.snapshot(response));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed to start connection with ProcD"));
}

TEST(ProcFamilyClient, APeerThatClosesWithoutAnsweringFailsAndTheNextCommandConnectsAgain) {
  ScriptedPeer peer(kPipe);
  // The first connection takes the 4-byte snapshot command and closes with no reply; the second
  // answers it. The client is not initialized again in between.
  ASSERT_TRUE(peer.serve({{4, ""}, {4, words({0})}}));
  quarlo_test::LogCapture log;
  ProcFamilyClient client;
  ASSERT_TRUE(client.initialize(kPipe));
  bool response = false;
  EXPECT_FALSE(client.snapshot(response));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed to read response from ProcD"));
  EXPECT_TRUE(client.snapshot(response));
  EXPECT_TRUE(response);
}

TEST(ProcFamilyClient, ADaemonThatStallsFailsTheExchangeAtTheTimeLimit) {
  // Long enough that a loaded machine still delivers the partial reply
  // before it, so the failure is the one each case provokes.
  quarlo_test::ScopedExchangeTimeLimit limit(std::chrono::milliseconds(1500));
  FamilyUsage untouched;
  // One pattern is checked after every case, so neither a missing result code nor 10 bytes of a
  // usage body may reach the caller's struct.
  memset(&untouched, 0x77, sizeof untouched);
  FamilyUsage usage = untouched;
  std::vector<FamilyDumpEntry> families;
  auto get_usage = [&](ProcFamilyClient& c, bool& r) { return c.get_usage(9, usage, r); };
  auto dump = [&](ProcFamilyClient& c, bool& r) { return c.dump(9, r, families); };
  struct Case {
    const char* name;
    std::string reply;  // sent, then nothing more on a connection held open
    std::function<bool(ProcFamilyClient&, bool&)> call;
    const char* failure;
  } cases[] = {
      {"no result code", "", get_usage, "ProcFamilyClient: failed to read response from ProcD"},
      {"usage cut short", words({0}) + std::string(10, 'u'), get_usage,
       "ProcFamilyClient: error getting usage from ProcD"},
      {"dump cut short", words({0, 1, 7, 8, 9, 2}) + std::string(24, 'r'), dump,
       "ProcFamilyClient: failed reading process dump info from ProcD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(kPipe);
    // The first step reads the command and pid, 8 bytes, sends the partial reply and keeps the
    // connection open, so only the time limit can end the read. The second serves the 4-byte
    // snapshot that follows.
    ASSERT_TRUE(peer.serve({{8, c.reply, true}, {4, words({0})}}));
    quarlo_test::LogCapture log;
    ProcFamilyClient client;
    ASSERT_TRUE(client.initialize(kPipe));
    bool response = false;
    EXPECT_FALSE(c.call(client, response));
    EXPECT_TRUE(log.has_line("ReadFile error: 121"));
    EXPECT_TRUE(log.has_line(c.failure));
    EXPECT_EQ(memcmp(&usage, &untouched, sizeof usage), 0);
    // Nothing was left open: the next command has a connection of its own.
    EXPECT_TRUE(client.snapshot(response));
    EXPECT_TRUE(response);
  }
}

TEST(ProcFamilyClient, APipeWhoseBacklogStaysFullFailsTheConnectAtTheTimeLimit) {
  quarlo_test::TempDir root;
  setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
  uint32_t error = 0;
  int listener = quarlo_platform::named_pipe_listen(kPipe, &error);
  ASSERT_GE(listener, 0);
  // Nobody accepts: connects succeed until the backlog is full, then wait.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    // Each attempt has its own 50 ms limit, so the one that finds the backlog full fails quickly,
    // and it must fail by timeout rather than for another reason.
    int fd = quarlo_platform::named_pipe_connect(kPipe, &error, 50);
    if (fd < 0) {
      EXPECT_EQ(error, quarlo_platform::kErrorSemTimeout);
      break;
    }
    queued.push_back(fd);
  }
  // Fewer than 64 means the loop ended on a refused connect, so the backlog really is full when
  // the client tries.
  EXPECT_LT(queued.size(), 64u);

  quarlo_test::ScopedExchangeTimeLimit limit(std::chrono::milliseconds(200));
  quarlo_test::LogCapture log;
  ProcFamilyClient client;
  ASSERT_TRUE(client.initialize(kPipe));
  bool response = true;
  EXPECT_FALSE(client.snapshot(response));
  EXPECT_TRUE(log.has_line("WaitNamedPipe error: 121"));
  EXPECT_TRUE(log.has_line("ProcFamilyClient: failed to start connection with ProcD"));
  for (int fd : queued) quarlo_platform::named_pipe_close(fd);
  quarlo_platform::named_pipe_close(listener);
}

TEST(NamedPipes, ALongNameIsShortenedToAHash) {
  quarlo_test::TempDir root;
  setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
  std::string long_name = "//./pipe/" + std::string(200, 'x');
  std::string path = quarlo_platform::named_pipe_socket_path(long_name.c_str());
  // A Unix socket address on Linux holds 108 bytes of path including the NUL, while this pipe name
  // alone has 209 characters.
  EXPECT_LT(path.size(), 108u);
  // With start position 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(path.rfind(root.path() + "/pipes/", 0), 0u);
  EXPECT_NE(path,
            quarlo_platform::named_pipe_socket_path(("//./pipe/" + std::string(200, 'y')).c_str()));
  // Both slash styles must give one path, or two sides that spell the same pipe differently would
  // never meet.
  EXPECT_EQ(quarlo_platform::named_pipe_socket_path("\\\\.\\pipe\\abc"),
            quarlo_platform::named_pipe_socket_path("//./pipe/abc"));
}

}  // namespace
