// The shutdown family as sequences of host signals and commands from real
// clients, observed through the test daemon's shutdown hooks (their marker
// lines) and its exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/admin_command_clients.h"

namespace admin_shutdown_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::TestDaemon;

// Steps hold command numbers in the same vector, so the host's signal needs a value that no
// command used here has. The loop tests for it first and calls kill() instead of opening a client
// connection.
constexpr int kHostSigterm = -1;
constexpr char kGraceful[] = "test daemon: dc_main_shutdown_graceful";
constexpr char kFast[] = "test daemon: dc_main_shutdown_fast";

struct ShutdownCase {
  const char* name;
  std::vector<std::string> settings;
  std::vector<int> steps;  // commands, or kHostSigterm for the host's kill
  // Lines the log must hold, each with how often it appears.
  std::vector<std::pair<std::string, int>> lines;
  int exit_status;  // -1: still running at the end
};

// Test names print the case's name, not its bytes.
void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

class ShutdownSequences : public ::testing::TestWithParam<ShutdownCase> {};

// Each search starts one character after the last hit and matches substrings. A line given only in
// part thus covers its variants: "Started timer to call main_shutdown_fast" with count 0 rules the
// timer out for any number of seconds.
int occurrences(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST_P(ShutdownSequences, MarkersAndExitStatus) {
  const ShutdownCase& c = GetParam();
  HandshakeClient client;
  std::vector<std::string> settings = {"TESTD_DEBUG=D_COMMAND D_FULLDEBUG"};
  settings.insert(settings.end(), c.settings.begin(), c.settings.end());
  TestDaemon daemon(quarlo_test::admin_daemon_options(settings));
  ASSERT_TRUE(daemon.ok());
  // The log keeps growing through the run, so the nth step of a kind waits for the nth line of
  // that kind. In ForceShutdownRearmsSigterm the four steps wait for settings 1, signal 1,
  // settings 2 and signal 2.
  int signals = 0;
  int settings_handled = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const int step : c.steps) {
    if (step == kHostSigterm) {
      ASSERT_EQ(0, ::kill(daemon.pid(), SIGTERM));
    } else {
      ASSERT_TRUE(quarlo_test::send_empty_command(client, daemon, step))
          << step << client.errors.fullText();
    }
    // One step at a time: each is acted on before the next. The settings
    // raise no signal.
    const bool setting =
        step == quarlo::DC_SET_PEACEFUL_SHUTDOWN || step == quarlo::DC_SET_FORCE_SHUTDOWN;
    // "Got SIG" begins both the line for a signal acted on and the one for a signal ignored, for
    // SIGTERM and SIGQUIT alike, so a repeated shutdown counts as handled too.
    const char* seen = setting ? "Calling HandleReq <handle_set_" : "Got SIG";
    const int wanted = setting ? ++settings_handled : ++signals;
    // Polls for at most 400 times 25 ms, which is 10 seconds. The check after it wants the exact
    // count, so a step that logged two such lines fails as well as one that logged none.
    for (int i = 0; i < 400 && occurrences(daemon.log(), seen) < wanted; ++i) usleep(25000);
    ASSERT_EQ(wanted, occurrences(daemon.log(), seen)) << daemon.log();
  }
  if (c.exit_status >= 0) {
    EXPECT_EQ(c.exit_status, daemon.wait_for_exit(20000)) << daemon.log();
  } else {
    // Nothing signals that a daemon will stay, so it gets 300 ms in which an unwanted exit would
    // show. The log is read after this pause, so hook lines written a little after "Got SIG" are
    // counted too.
    usleep(300 * 1000);
    EXPECT_TRUE(daemon.running());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string log = daemon.log();
  for (const auto& [line, count] : c.lines) {
    EXPECT_EQ(count, occurrences(log, line)) << line << "\n" << log;
  }
  // The clock started before the signal was sent, so a one-second timer should give at least about
  // 1; 0.9 leaves room for timer rounding.
  if (std::string(c.name) == "SigtermTimesOut") {
    EXPECT_GE(seconds, 0.9) << "the fast shutdown comes a second after the SIGTERM";
  }
}

// Cases that end with -1 and expect a graceful timer use 600 seconds, far longer than the steps
// take, so the fast shutdown cannot cut in between them. A count of 0 states that a line must be
// absent.
const ShutdownCase kCases[] = {
    {"SigtermTimesOut",
     {"SHUTDOWN_GRACEFUL_TIMEOUT=1", "TESTD_GRACEFUL_STAYS=true"},
     {kHostSigterm},
     {{"Got SIGTERM. Performing graceful shutdown.", 1},
      {"Started timer to call main_shutdown_fast in 1 seconds", 1},
      {kGraceful, 1},
      {kFast, 1}},
     0},
    {"SecondSigtermOnlyLogs",
     {"SHUTDOWN_GRACEFUL_TIMEOUT=600", "TESTD_GRACEFUL_STAYS=true"},
     {quarlo::DC_OFF_GRACEFUL, kHostSigterm},
     {{"Got SIGTERM. Performing graceful shutdown.", 1},
      {"Got SIGTERM, but we've already done graceful shutdown.  Ignoring.", 1},
      {kGraceful, 1},
      {kFast, 0}},
     -1},
    {"ForceShutdownRearmsSigterm",
     {"SHUTDOWN_GRACEFUL_TIMEOUT=600", "TESTD_GRACEFUL_STAYS=true"},
     {quarlo::DC_SET_PEACEFUL_SHUTDOWN, kHostSigterm, quarlo::DC_SET_FORCE_SHUTDOWN, kHostSigterm},
     {{"Got SIGTERM. Performing graceful shutdown.", 2},
      {"Peaceful shutdown in effect.  No timeout enforced.", 1},
      {"Started timer to call main_shutdown_fast in 600 seconds", 1},
      {kGraceful, 2}},
     -1},
    {"OffForceActsOnceMore",
     {"SHUTDOWN_GRACEFUL_TIMEOUT=600", "TESTD_GRACEFUL_STAYS=true"},
     {quarlo::DC_OFF_PEACEFUL, quarlo::DC_OFF_FORCE},
     {{"Got SIGTERM. Performing graceful shutdown.", 2},
      {"Peaceful shutdown in effect.  No timeout enforced.", 1},
      {"Started timer to call main_shutdown_fast in 600 seconds", 1},
      {kGraceful, 2}},
     -1},
    {"PeacefulStartsNoTimer",
     {"SHUTDOWN_GRACEFUL_TIMEOUT=1", "TESTD_GRACEFUL_STAYS=true"},
     {quarlo::DC_OFF_PEACEFUL},
     {{"Peaceful shutdown in effect.  No timeout enforced.", 1},
      {"Started timer to call main_shutdown_fast", 0},
      {kGraceful, 1},
      {kFast, 0}},
     -1},
    {"OffFastRunsTheFastHookOnce",
     {"TESTD_FAST_STAYS=true"},
     {quarlo::DC_OFF_FAST, quarlo::DC_OFF_FAST},
     {{"Got SIGQUIT.  Performing fast shutdown.", 1},
      {"Got SIGQUIT, but we've already done fast shutdown.  Ignoring.", 1},
      {kFast, 1}},
     -1},
    {"OffFastLeaves", {}, {quarlo::DC_OFF_FAST}, {{kFast, 1}, {kGraceful, 0}}, 0},
};

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Admin, ShutdownSequences, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace admin_shutdown_test
