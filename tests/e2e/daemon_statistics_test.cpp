// The daemon statistics and the self-monitor of a running daemon, read
// through the test daemon's state record: the test daemon as a SCHEDD with
// a one-second quantum, and as a tool.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_statistics_test {
namespace {

using quarlo_test::daemon_state;
using quarlo_test::state_value;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// The type goes to the daemon through an environment variable, not through a setting, so "SCHEDD"
// and "TOOL" daemons run on the same configuration. Settings in more follow the two statistics
// settings in the list.
TestDaemonOptions daemon_options(const char* type, std::vector<std::string> more = {}) {
  TestDaemonOptions options;
  options.settings = {"STATISTICS_WINDOW_QUANTUM=1", "STATISTICS_TO_PUBLISH=DC:3"};
  options.settings.insert(options.settings.end(), more.begin(), more.end());
  options.environment = {std::string(quarlo_test::kSubsystemTypeVariable) + "=" + type};
  return options;
}

// Polls the state record until it satisfies done (at most 20 seconds).
jovalin::Jovalin state_when(const TestDaemon& daemon,
                            const std::function<bool(const jovalin::Jovalin&)>& done) {
  // Running out of rounds is no failure here: the last record read is returned as it is. Callers
  // must therefore check again the values they waited for.
  jovalin::Jovalin state;
  for (int round = 0; round < 100; ++round) {
    state = daemon_state(daemon.port());
    if (done(state)) break;
    usleep(200 * 1000);
  }
  return state;
}

int occurrences(const std::string& text, const std::string& word) {
  int count = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

int lines_of(const std::string& text) {
  std::istringstream in(text);
  int count = 0;
  // A last line without a newline still counts: "a\nb" gives 2, "a\n" gives 1 and an empty text 0.
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

TEST(DaemonStatistics, AScheddPublishesItsStatisticsAndItsSelfMonitor) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(daemon_options("SCHEDD"));
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  // The count expected below is exact, so nothing else in this test may send TESTD_ECHO to this
  // daemon before the state is read.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("echo:x",
              quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "x"));
  }
  // Three ticks of the one-second quantum at least.
  const jovalin::Jovalin state = state_when(daemon, [](const jovalin::Jovalin& s) {
    // Both conditions must hold in one record, because all the checks below read that single
    // snapshot.
    return state_value(s, "DCStatsLifetime") >= 3 && state_value(s, "MonitorSelfTime") > 0;
  });
  // Stops the test if the wait ran out, since the checks below would then judge a record taken too
  // early.
  ASSERT_GE(state_value(state, "DCStatsLifetime"), 3) << daemon.log();

  EXPECT_EQ(3, state_value(state, "DCCommand_command90001"));
  // The negative start value cannot pass the check for zero or more, so a lookup that writes
  // nothing is not mistaken for a runtime.
  double seconds = -1;
  EXPECT_TRUE(state.ComputeAttrRealExact("DCCommand_command90001Runtime", seconds));
  EXPECT_GE(seconds, 0);
  EXPECT_TRUE(state.ComputeAttrRealExact("DCSelectWaittime", seconds));
  EXPECT_GT(seconds, 0);
  EXPECT_GT(state_value(state, "DCPumpCycleCount"), 0);
  EXPECT_EQ(1200, state_value(state, "DCRecentWindowMax"));
  EXPECT_GT(state_value(state, "MonitorSelfTime"), 0);
  EXPECT_GT(state_value(state, "MonitorSelfImageSize"), 0);
  EXPECT_GT(state_value(state, "MonitorSelfResidentSetSize"), 0);
  EXPECT_GE(state_value(state, "MonitorSelfAge"), 0);
  EXPECT_GE(state_value(state, "MonitorSelfRegisteredSocketCount"), 1);
  // A null expression means the attribute is missing from the record, which a value of zero would
  // not show. The verbose test below covers the setting that adds both.
  EXPECT_EQ(nullptr, state.LookupExpr("MonitorSelfSysCpuTime"));
  EXPECT_EQ(nullptr, state.LookupExpr("MonitorSelfUserCpuTime"));

  // Enabled once by the daemon main: one timer.
  std::string timers;
  ASSERT_TRUE(state.ComputeAttrString("Timers", timers));
  EXPECT_EQ(1, occurrences(timers, "self_monitor")) << timers;

  // Each tick adds the lines logged since the one before: never more than
  // the log holds, however many ticks there were.
  const int64_t outs = state_value(state, "DCDebugOuts");
  EXPECT_GT(outs, 0);
  // The log is read after the state record, so lines logged in between can only raise the limit.
  // Read the other way round, they could make a correct count look too high.
  EXPECT_LE(outs, lines_of(daemon.log()));
}

TEST(DaemonStatistics, VerboseExportAddsTheCpuTimes) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(daemon_options("SCHEDD", {"TESTD_STATE_VERBOSE=true"}));
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  const jovalin::Jovalin state = state_when(
      daemon, [](const jovalin::Jovalin& s) { return state_value(s, "MonitorSelfTime") > 0; });
  // Zero is accepted, as a daemon that has just started may have used too little processor time to
  // show.
  EXPECT_GE(state_value(state, "MonitorSelfSysCpuTime"), 0);
  EXPECT_GE(state_value(state, "MonitorSelfUserCpuTime"), 0);
}

TEST(DaemonStatistics, SecuritySessionsAreCounted) {
  TestDaemon daemon(daemon_options("SCHEDD", quarlo_test::claim_server_settings()));
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  quarlo_test::HandshakeClient client;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  ASSERT_EQ(1, sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
  // The handshake runs on the socket connected above and must succeed before the round trip uses
  // it. It is also what gives the daemon a security session to count.
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&sock, quarlo::DC_NOP_WRITE))
      << client.errors.fullText();
  EXPECT_EQ("echo:hello", quarlo_test::HandshakeClient::round_trip(sock, "hello"));
  const jovalin::Jovalin state = state_when(daemon, [](const jovalin::Jovalin& s) {
    return state_value(s, "MonitorSelfSecuritySessions") >= 1;
  });
  EXPECT_GE(state_value(state, "MonitorSelfSecuritySessions"), 1) << daemon.log();
  EXPECT_EQ(1, state_value(state, "DCCommand_DC_NOP_WRITE"));
}

TEST(DaemonStatistics, TheStandardNoOpCommandIsCounted) {
  TestDaemon daemon(
      daemon_options("SCHEDD", quarlo_test::claim_server_settings({"TESTD_NOP_ECHOES=false"})));
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  quarlo_test::HandshakeClient client;
  // With the echo switched off there is no reply text to compare, so the daemon's own counter is
  // the evidence that the commands arrived.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_NOP))
        << client.errors.fullText();
  }
  // Waiting for at least 3 lets a count that is too high end the wait at once; the exact
  // comparison afterwards then reports it.
  const jovalin::Jovalin state = state_when(
      daemon, [](const jovalin::Jovalin& s) { return state_value(s, "DCCommand_DC_NOP") >= 3; });
  EXPECT_EQ(3, state_value(state, "DCCommand_DC_NOP")) << daemon.log();
}

TEST(DaemonStatistics, AToolPublishesNoDaemonStatistics) {
  quarlo_test::HandshakeClient client;  // the client's loopback world
  TestDaemon daemon(daemon_options("TOOL"));
  ASSERT_TRUE(daemon.ok()) << daemon.log();
  EXPECT_EQ("echo:x", quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "x"));
  // Absence cannot be polled for, so the test waits two of the one-second quanta, long enough for
  // statistics to appear if this type published them.
  sleep(2);
  const jovalin::Jovalin state = daemon_state(daemon.port());
  // An empty record would pass the loop below without checking a single name.
  ASSERT_GT(state.size(), 0u);
  for (const auto& attr : state) {
    const std::string& name = attr.first;
    // A result of 0 means the name starts with the prefix: "DCStatsLifetime" would fail here,
    // while a name with "DC" further in passes. The duty cycle is instead searched for anywhere in
    // the name.
    EXPECT_NE(0u, name.rfind("DC", 0)) << name;
    EXPECT_NE(0u, name.rfind("MonitorSelf", 0)) << name;
    EXPECT_EQ(std::string::npos, name.find("DaemonCoreDutyCycle")) << name;
  }
  std::string timers;
  ASSERT_TRUE(state.ComputeAttrString("Timers", timers));
  EXPECT_EQ(0, occurrences(timers, "self_monitor"));
}

}  // namespace
}  // namespace daemon_statistics_test
