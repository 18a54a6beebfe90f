// The daemon main through the real test daemon: its options, each a real
// run; what start-up leaves behind (banner, pid and address files, the
// standard timers, the environment for children, the descriptor limit,
// DC_TIME_OFFSET); the reconfiguration run by a command; and the ways out.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/tirel_no_ckpt.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/foreign_directory.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_main_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// A newline at the end adds no empty last line, so "a\nb\nc\n" gives three lines and an empty text
// gives none. The checks that an address file has 3 lines count on this. A last line without its
// newline is counted too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run that is expected to end by itself: its exit status, standard
// output and standard error.
struct Finished {
  // Stays -1 until the wait has returned, so a run that was not waited for cannot pass for exit
  // status 0.
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the daemon, waits for its end, and only then gathers what it wrote. Callers compare the
// texts whole or by their start, so nothing is trimmed or added here beyond the newline put back
// after each line.
Finished run_to_exit(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
  TestDaemonOptions options;
  options.arguments = arguments;
  options.environment = environment;
  // These runs end without publishing an address, so the fixture must not wait for the address
  // file before it hands the daemon over.
  options.wait_for_address = false;
  TestDaemon daemon(options);
  Finished run;
  run.status = daemon.wait_for_exit(60000);
  // The loop ends at the first empty string it reads. The first read gets the longer limit, 2000
  // against 500, as later lines should already be there.
  for (std::string line = daemon.read_output_line(2000); !line.empty();
       line = daemon.read_output_line(500)) {
    run.out += line + "\n";
  }
  run.err = daemon.errors();
  return run;
}

// The value of a TESTD_STATE attribute as text.
std::string state_text(const jovalin::Jovalin& state, const char* name) {
  // The result of the look-up is not checked here, so a test that needs the attribute must compare
  // the text that comes back.
  std::string value;
  state.ComputeAttrString(name, value);
  return value;
}

// Every test talks to the daemon from the client's loopback world.
class ClientWorld : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees the client of another. It is
  // made before the test's body runs and destroyed after the body's own daemons and sockets. The
  // names declared below are aliases of this one class and serve only to group the tests.
  quarlo_test::HandshakeClient client;
};
using DaemonMainOptions = ClientWorld;
using DaemonMainStart = ClientWorld;
using DaemonMainReconfig = ClientWorld;
using DaemonMainExit = ClientWorld;

// ---- options ------------------------------------------------------------------

struct UsageCase {
  // Must not be empty: the loop over the cases labels each with its first argument.
  std::vector<std::string> arguments;
  std::string error;  // standard error, whole
};

// Every option that needs an argument, given none, and "-http" with and
// without one: status 1 and the exact text.
TEST_F(DaemonMainOptions, UsageErrorsPrintTheirTextAndExitOne) {
  // The texts are compared whole, final newline included, so a change to the daemon's wording has
  // to be made here as well. The message for "-log" really is one line with no full stop, unlike
  // its neighbours.
  const UsageCase cases[] = {
      {{"-append"},
       "DaemonCore: ERROR: -append needs another argument.\n"
       "   Please specify a string to append to our log's filename.\n"},
      {{"-config"},
       "DaemonCore: ERROR: -config needs another argument.\n"
       "   Please specify the filename of the config file.\n"},
      {{"-local-name"},
       "DaemonCore: ERROR: -local-name needs another argument.\n"
       "   Please specify the local config to use.\n"},
      {{"-log"}, "DaemonCore: ERROR: -log needs another argument\n"},
      {{"-pidfile"},
       "DaemonCore: ERROR: -pidfile needs another argument.\n"
       "   Please specify a filename to store the pid.\n"},
      {{"-port"},
       "DaemonCore: ERROR: -port needs another argument.\n"
       "   Please specify the port to use for the command socket.\n"},
      {{"-runfor"},
       "DaemonCore: ERROR: -runfor needs another argument.\n"
       "   Please specify the number of minutes to run for.\n"},
      {{"-sock"},
       "DaemonCore: ERROR: -sock needs another argument.\n"
       "   Please specify a socket name.\n"},
      {{"-http", "x"}, "DaemonCore: ERROR: -http no longer accepted.\n"},
      // Refused as the last argument too, so no count runs past its vector.
      {{"-http"}, "DaemonCore: ERROR: -http no longer accepted.\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const Finished run = run_to_exit(c.arguments);
    EXPECT_EQ(1, run.status);
    // Equality, not a search: one more line on standard error, whatever wrote it, fails the case.
    EXPECT_EQ(c.error, run.err);
  }
}

TEST_F(DaemonMainOptions, VersionPrintsBothStampsAndExitsZero) {
  // "-port" with nothing after it is a usage error with status 1, as the test above shows. Status
  // 0 here therefore also proves that "-v" is acted on before the options behind it are looked at.
  const Finished run = run_to_exit({"-v", "-port"});
  EXPECT_EQ(0, run.status) << run.err;
  // The expected stamps come from the library linked into this test, so the test and the daemon
  // must be built from the same version.
  EXPECT_EQ(std::string(quarlo::own_version_string()) + "\n" + quarlo::own_platform_string() + "\n",
            run.out);
}

// Help needs no configuration: it names the configuration's variable and
// the options, and exits 0.
TEST_F(DaemonMainOptions, HelpPrintsTheUsageWithoutAConfiguration) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    // The environment entry is a bare name with no "=" and no value. The same entry gives the
    // "can't find config source" runs in the next test, which is what makes this a run without a
    // configuration.
    const Finished run = run_to_exit({"-f", option}, {"QUARLO_CONFIG"});
    EXPECT_EQ(0, run.status) << run.err;
    // Position 0, not just any position: nothing may be printed ahead of the usage text.
    EXPECT_EQ(0u, run.out.find("Usage: test_daemon [options]")) << run.out;
    for (const char* named : {"QUARLO_CONFIG", "-pidfile FILE", "-log DIR", "client TARGET"}) {
      EXPECT_NE(std::string::npos, run.out.find(named)) << named;
    }
    EXPECT_EQ("", run.err);
  }
}

// "-q" asks the configuration load for its short message.
TEST_F(DaemonMainOptions, QuietShortensTheMissingConfigurationMessage) {
  // The two runs differ only in "-q", so the difference in the message is due to that option. The
  // long text is checked by one phrase, the short one whole.
  const Finished loud = run_to_exit({}, {"QUARLO_CONFIG"});
  EXPECT_EQ(1, loud.status);
  EXPECT_NE(std::string::npos, loud.err.find("Neither the environment variable QUARLO_CONFIG,"))
      << loud.err;
  const Finished quiet = run_to_exit({"-q"}, {"QUARLO_CONFIG"});
  EXPECT_EQ(1, quiet.status);
  EXPECT_EQ("Quarlo error: can't find config source.\n", quiet.err);
}

// What the program's own hook gets: the arguments after the daemon
// options, with argv[0] in front, and a count that matches.
TEST_F(DaemonMainOptions, TheHookGetsWhatTheOptionsLeft) {
  const std::string program = quarlo_test::binary_dir() + "/tests/test_daemon";
  // In the first case the daemon takes "-port" and "0" and leaves "extra", which with argv[0]
  // makes argc 2. In the others nothing is taken: an option the daemon does not know is passed on
  // with all that follows it, and "-sockets" must not be mistaken for "-sock", nor "-dx" for a
  // shorter option.
  const struct {
    std::vector<std::string> arguments;
    std::string hook_line;
  } cases[] = {
      {{"-port", "0", "extra"}, "argc=2 argv=[" + program + " extra]"},
      {{"-x", "more"}, "argc=3 argv=[" + program + " -x more]"},
      {{"-dx"}, "argc=2 argv=[" + program + " -dx]"},
      {{"-sockets"}, "argc=2 argv=[" + program + " -sockets]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    TestDaemonOptions options;
    options.arguments = c.arguments;
    // Some of these daemons have no command port, so the log line of the hook is the sign of
    // start-up that all the cases share.
    options.wait_for_address = false;
    TestDaemon daemon(options);
    EXPECT_TRUE(daemon.log_has("test daemon: dc_main_init " + c.hook_line, 30000)) << daemon.log();
  }
}

// With no command socket (port 0) there is no address: neither file nor
// its ".new" is written, the super-user one (no super-user socket either)
// included.
TEST_F(DaemonMainOptions, PortZeroWritesNoAddressFile) {
  TestDaemonOptions options;
  options.arguments = {"-port", "0"};
  // The super-user file is asked for by name, so that its absence below is due to port 0 and not
  // to an unset knob.
  options.settings = {"TESTD_SUPER_ADDRESS_FILE=$(LOG)/super"};
  options.wait_for_address = false;
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.log_has("DaemonCore: No command port requested.", 30000)) << daemon.log();
  // A missing file proves something only once start-up has gone past the point where it would have
  // been written, hence the wait for the hook's line before the files are looked for.
  ASSERT_TRUE(daemon.log_has("test daemon: dc_main_init", 30000));
  for (const std::string& file : {daemon.address_file(), daemon.dir() / "log/super"}) {
    EXPECT_FALSE(quarlo_test::file_exists(file)) << file;
    EXPECT_FALSE(quarlo_test::file_exists(file + ".new")) << file;
  }
  // The pid file does not depend on a command socket, so it is written even here.
  EXPECT_TRUE(quarlo_test::file_exists(daemon.pid_file()));
}

TEST_F(DaemonMainOptions, LocalNameNamesTheAddressFileKnob) {
  TestDaemonOptions options;
  options.arguments = {"-local-name", "east"};
  // The knob carries the local name as a prefix. The fixture is told the same path on the next
  // line, since it waits for that file before the daemon counts as started.
  options.settings = {"east.TESTD_ADDRESS_FILE=$(LOG)/east.address"};
  options.address_file = "log/east.address";
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(0u, daemon.version_line().rfind("$QuarloVersion: ", 0));
  EXPECT_FALSE(quarlo_test::file_exists(daemon.dir() / "address")) << "the plain knob is not used";
  // The log takes the local name too.
  EXPECT_NE(std::string::npos,
            quarlo_test::read_file(daemon.dir() / "log/EastLog")
                .find("** Configuration: subsystem:TESTD local:east class:DAEMON"));
}

TEST_F(DaemonMainOptions, LogAppendAndConfigChooseWhereTheLogGoes) {
  {
    SCOPED_TRACE("-log");
    // Declared before the daemon and so destroyed after it: the directory outlives the object that
    // runs the process logging into it. The subdirectory "elsewhere" is not made by the test, so
    // the daemon has to create it.
    quarlo_test::TempDir other;
    TestDaemonOptions options;
    options.arguments = {"-log", other / "elsewhere"};
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok());
    const std::string log = quarlo_test::read_file(other / "elsewhere/TestDaemonLog");
    EXPECT_NE(std::string::npos, log.find("STARTING UP")) << log;
  }
  {
    // Relative to where the daemon starts, which it leaves for the log
    // directory.
    SCOPED_TRACE("-log relative");
    quarlo_test::TempDir start;
    TestDaemonOptions options;
    // env changes directory and then replaces itself with the daemon, so the daemon starts in the
    // new directory while the process id stays the same.
    options.launcher = {"/usr/bin/env", "--chdir=" + start.path()};
    options.arguments = {"-log", "logs"};
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok());
    const std::string log = quarlo_test::read_file(start / "logs/TestDaemonLog");
    EXPECT_NE(std::string::npos, log.find("STARTING UP")) << log;
  }
  {
    SCOPED_TRACE("-append");
    TestDaemonOptions options;
    options.arguments = {"-append", "east"};
    TestDaemon daemon(options);
    ASSERT_TRUE(daemon.ok());
    EXPECT_NE(std::string::npos,
              quarlo_test::read_file(daemon.dir() / "log/TestDaemonLog.east").find("STARTING UP"));
  }
  {
    SCOPED_TRACE("-config");
    quarlo_test::TempDir other;
    // A daemon that ends at once writes the configuration the copy starts from.
    TestDaemonOptions options;
    // "-v" ends the run at once, and the configuration file the fixture wrote for it is all that
    // is wanted from this daemon.
    options.arguments = {"-v"};
    options.wait_for_address = false;
    TestDaemon daemon(options);
    daemon.wait_for_exit(30000);
    // The copy keeps the fixture's settings and adds two lines at the end, where a later setting
    // of a knob replaces an earlier one. The "/" binds tighter than "+", so each path is joined
    // with its own newline already on it, and that newline ends the line in the file.
    quarlo_test::write_file(other / "other.conf",
                            quarlo_test::read_file(daemon.config_file()) +
                                "TESTD_LOG = " + other / "ConfigLog\n" +
                                "TESTD_ADDRESS_FILE = " + other / "address\n");
    TestDaemonOptions from_file;
    from_file.arguments = {"-config", other / "other.conf"};
    // This daemon publishes its address under the other directory, not where the fixture would
    // look, so the loop below does the waiting.
    from_file.wait_for_address = false;
    TestDaemon configured(from_file);
    std::vector<std::string> address;
    // At most 600 rounds of 50 ms, about 30 s. A file with fewer than three lines is read again in
    // the next round, so a file seen half written does not end the wait.
    for (int tries = 0; tries < 600 && address.size() < 3; ++tries) {
      usleep(50 * 1000);
      if (quarlo_test::file_exists(other / "address")) {
        address = lines_of(quarlo_test::read_file(other / "address"));
      }
    }
    ASSERT_EQ(3u, address.size()) << configured.errors();
    const int port = std::atoi(address[0].substr(address[0].rfind(':') + 1).c_str());
    EXPECT_EQ(other / "other.conf",
              state_text(quarlo_test::daemon_state(port), "Env_QUARLO_CONFIG"));
    EXPECT_NE(std::string::npos, quarlo_test::read_file(other / "ConfigLog").find("STARTING UP"));
  }
}

TEST_F(DaemonMainOptions, DynamicDirectoriesGetTheAddressAndPidSuffix) {
  TestDaemonOptions options;
  options.arguments = {"-dynamic"};
  options.settings = {"EXECUTE = $(SPOOL)/../execute", "TESTD_DEBUG = D_DAEMONCORE:2"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  const std::string suffix = "127.0.0.1-" + std::to_string(daemon.pid());
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  for (const char* knob : {"LOG", "SPOOL", "EXECUTE"}) {
    SCOPED_TRACE(knob);
    const std::string value = state_text(state, (std::string("Env__quarlo_") + knob).c_str());
    ASSERT_GE(value.size(), suffix.size()) << value;
    EXPECT_EQ("." + suffix, value.substr(value.size() - suffix.size() - 1));
    struct stat status {};
    EXPECT_EQ(0, stat(value.c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
  }
  EXPECT_EQ(std::to_string(daemon.pid()), state_text(state, "Env__quarlo_STARTD_NAME"));
  EXPECT_EQ("TRUE", state_text(state, "Env__quarlo_ALREADY_CREATED_LOCAL_DYNAMIC_DIRECTORIES"));
  // The log directory itself has the suffix, so the log is read by its full path and not where the
  // fixture keeps it in other runs.
  const std::string log =
      quarlo_test::read_file(daemon.dir() / ("log." + suffix) + "/TestDaemonLog");
  EXPECT_NE(std::string::npos, log.find("Using dynamic directories with suffix: " + suffix)) << log;
}

TEST_F(DaemonMainOptions, RunForSetsTheDeadlineAndLogsIt) {
  TestDaemonOptions options;
  options.arguments = {"-runfor", "5"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  // 5 minutes are 300 seconds. Taking the start time away makes the result independent of when the
  // daemon was started, so an exact comparison holds.
  EXPECT_EQ(300, quarlo_test::state_value(state, "RunForDeadline") -
                     quarlo_test::state_value(state, "StartTime"));
  EXPECT_TRUE(daemon.log_has("Registered Timer for graceful shutdown in 5 minutes"));
}

// ---- start-up -------------------------------------------------------------------

TEST_F(DaemonMainStart, BannerPidAndAddressFilesTimersAndTheChildrensEnvironment) {
  const std::string record_file = "spool/record";
  TestDaemonOptions options;
  // An id from a supposed parent is put into the daemon's environment. The check further down
  // wants the daemon's own pid in the middle field, so it fails if this value is merely handed on
  // to the children.
  options.environment = {"QUARLO_PARENT_ID=parent.example:1:2"};
  options.settings = {"TESTD_DAEMON_AD_FILE = $(SPOOL)/record",
                      "TESTD_SUPER_ADDRESS_FILE = $(LOG)/super"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  const std::string pid = std::to_string(daemon.pid());
  const std::string log = daemon.log();
  for (const std::string& line : std::vector<std::string>{
           "** test_daemon (QUARLO_TESTD) STARTING UP",
           "** Configuration: subsystem:TESTD local:<NONE> class:DAEMON",
           std::string("** ") + quarlo::own_version_string(),
           std::string("** ") + quarlo::own_platform_string(), "** PID = " + pid,
           "** Log last touched", "config Macros = ", "JOVALIN_CACHING is "}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
  EXPECT_EQ(pid + "\n", quarlo_test::read_file(daemon.pid_file()));
  EXPECT_EQ(3u, lines_of(quarlo_test::read_file(daemon.address_file())).size());
  // The text is written to the ".new" name and then renamed into place, so a ".new" file still
  // there would mean that the rename had not happened.
  EXPECT_FALSE(quarlo_test::file_exists(daemon.address_file() + ".new"));
  EXPECT_FALSE(quarlo_test::file_exists(daemon.dir() / record_file)) << "removed at start-up";
  const std::vector<std::string> super =
      lines_of(quarlo_test::read_file(daemon.dir() / "log/super"));
  // The super-user file has the same layout as the ordinary one: the address comes first and the
  // version line second.
  ASSERT_EQ(3u, super.size());
  EXPECT_NE(daemon.address(), super[0]) << "the super-user socket's own address";
  EXPECT_EQ(daemon.version_line(), super[1]);

  const jovalin::Jovalin state = quarlo_test::daemon_state(daemon.port());
  const std::string timers = state_text(state, "Timers");
  for (const char* timer :
       {"dc_touch_log_file", "dc_touch_lock_files", "check_session_cache", "cleanup_request_map"}) {
    EXPECT_NE(std::string::npos, timers.find(timer)) << timers;
    EXPECT_TRUE(daemon.log_has(timer, 5000)) << "in the dump of the timers";
  }
  for (const char* handler :
       {"handle_dc_session_token()", "handle_dc_start_token_request()",
        "handle_dc_finish_token_request()", "handle_dc_list_token_request",
        "handle_dc_approve_token_request", "handle_dc_auto_approve_token_request",
        "handle_dc_exchange_scitoken"}) {
    EXPECT_TRUE(daemon.log_has(handler)) << "in the dump of the commands: " << handler;
  }
  // The children get this process's session-id stem: host, pid and start.
  EXPECT_TRUE(std::regex_match(state_text(state, "Env_QUARLO_PARENT_ID"),
                               std::regex("[^:]+:" + pid + ":[0-9]+")))
      << state_text(state, "Env_QUARLO_PARENT_ID");
  // Read in the test's own process: a child inherits its parent's limits, so the hard limit here
  // is the one the daemon starts with.
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // The soft limit is raised to the hard one but not past 65536: a hard limit of 4096 gives 4096,
  // while 1048576 or no limit gives 65536.
  const rlim_t expected =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 65536 ? 65536 : limit.rlim_max;
  EXPECT_EQ(static_cast<int64_t>(expected), quarlo_test::state_value(state, "SoftDescriptorLimit"));
}

TEST_F(DaemonMainStart, AnswersTimeOffsetFromARealClient) {
  quarlo_test::TestCommandServer server(quarlo_test::claim_server_settings({"ALLOW_DAEMON=*"}));
  ASSERT_TRUE(server.ok());
  auto sock = client.connect(server);
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(sock.get(), quarlo::DC_TIME_OFFSET))
      << client.errors.fullText();
  // A starting value far outside the accepted range, so a query that reports success without
  // setting the offset still fails the check below.
  int offset = 1000;
  ASSERT_TRUE(quarlo::time_offset_query(*sock, offset)) << server.daemon().log();
  // The two ends read the clock at slightly different moments, so a difference of one is accepted.
  EXPECT_LE(std::abs(offset), 1) << "the same clock on both ends";
  EXPECT_TRUE(server.daemon().log_has("Calling HandleReq <time_offset_tirel_stub>", 5000))
      << server.daemon().log();
}

// Host SIGHUP, SIGQUIT and SIGTERM reach the loop as daemon-core signals;
// none of them ends the daemon by the host's default.
TEST_F(DaemonMainStart, HostSignalsAreCaughtForTheLoop) {
  // The shutdown hooks stay, so that the daemon outlives SIGQUIT and SIGTERM.
  TestDaemon daemon(TestDaemonOptions{{"TESTD_FAST_STAYS=true", "TESTD_GRACEFUL_STAYS=true"}});
  ASSERT_TRUE(daemon.ok());
  for (const int signal_number : {SIGHUP, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ASSERT_EQ(0, ::kill(daemon.pid(), signal_number));
    // An answer after each signal shows that the loop still serves commands. The signal may be
    // handled before or after the echo, which is why the log lines are waited for at the end.
    EXPECT_EQ("echo:alive",
              quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "alive"));
    EXPECT_TRUE(daemon.running());
  }
  EXPECT_TRUE(daemon.log_has("Got SIGHUP.  Re-reading config files.", 5000));
  EXPECT_TRUE(daemon.log_has("Got SIGQUIT.  Performing fast shutdown.", 5000));
  EXPECT_TRUE(daemon.log_has("Got SIGTERM. Performing graceful shutdown.", 5000));
}

// ---- reconfiguration ----------------------------------------------------------------

// Sends one of the test daemon's plain commands and returns its answer.
std::string command(TestDaemon& daemon, int number) {
  return quarlo_test::plain_tcp_command(daemon.port(), number, "");
}

TEST_F(DaemonMainReconfig, SeesAChangedKnobRewritesTheFilesAndCallsTheHookLast) {
  TestDaemon daemon(TestDaemonOptions{{"TESTD_MARK=1"}});
  ASSERT_TRUE(daemon.ok());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the daemon is told to read the file again. The new line comes after TESTD_MARK=1 and so takes
  // its place.
  std::ofstream(daemon.config_file(), std::ios::app) << "TESTD_MARK = 2\n";
  // Both files are removed first, so finding them afterwards proves that the reconfiguration wrote
  // them and that they are not left from start-up.
  ASSERT_EQ(0, unlink(daemon.address_file().c_str()));
  ASSERT_EQ(0, unlink(daemon.pid_file().c_str()));
  EXPECT_EQ("reconfigured", command(daemon, quarlo_test::TESTD_RECONFIG));
  // The hook's own line reports the address file as present, which shows that the file was
  // rewritten before the hook was called.
  EXPECT_TRUE(daemon.log_has("test daemon: dc_main_config TESTD_MARK=2 address file present"))
      << daemon.log();
  EXPECT_EQ(3u, lines_of(quarlo_test::read_file(daemon.address_file())).size());
  EXPECT_EQ(std::to_string(daemon.pid()) + "\n", quarlo_test::read_file(daemon.pid_file()));
}

// The address file's place is taken by a directory: the rename fails, the
// ".new" file stays, and the daemon goes on.
TEST_F(DaemonMainReconfig, AnUnwritableTargetKeepsTheNewFileAndLogsTheRotation) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  const std::string target = daemon.address_file();
  ASSERT_EQ(0, unlink(target.c_str()));
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  // A file cannot be renamed over a directory, and with an entry in it the directory cannot be
  // removed by a plain rmdir either, so the place stays taken.
  quarlo_test::write_file(target + "/keep", "x");
  EXPECT_EQ("reconfigured", command(daemon, quarlo_test::TESTD_RECONFIG));
  EXPECT_TRUE(daemon.log_has("DaemonCore: ERROR: failed to rotate " + target + ".new to " + target))
      << daemon.log();
  EXPECT_EQ(3u, lines_of(quarlo_test::read_file(target + ".new")).size());
  EXPECT_EQ("echo:on",
            quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_ECHO, "on"));
  // Exit removes what it can; the directory is not its file.
  unlink((target + "/keep").c_str());
  // Works only because the entry was unlinked first: rmdir refuses a directory that is not empty.
  // The daemon is still running at this point.
  rmdir(target.c_str());
}

TEST_F(DaemonMainReconfig, DropCoreEndsBySegvWithACrashReport) {
  // Turns off the sanitizer's own handlers for these signals. Otherwise it would catch the fault
  // itself, and neither the crash report nor the exit by signal would be the daemon's.
  std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
  // The test's options go last because a later setting overrides an earlier one, so inherited
  // options are kept except where they would turn the handlers on again.
  if (const char* inherited = getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;
  TestDaemonOptions options;
  options.settings = {"DROP_CORE_ON_RECONFIG=true"};
  options.environment = {"QUARLO_CRASH_REPORTER=on", "ASAN_OPTIONS=" + asan};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  // The answer is ignored: the daemon dies while it carries out the command.
  quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_RECONFIG, "");
  // Death by a signal is reported as 128 plus its number, as a shell does: SIGSEGV is 11 on Linux,
  // so 139.
  EXPECT_EQ(128 + SIGSEGV, daemon.wait_for_exit(60000)) << daemon.errors();
  const std::string report = quarlo_test::read_file(daemon.dir() / "log/core.WIN32");
  EXPECT_NE(std::string::npos, report.find("ACCESS_VIOLATION WRITE")) << report;
}

// ---- exit ---------------------------------------------------------------------------

TEST_F(DaemonMainExit, RemovesItsFilesAndLogsTheStatus) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  const std::string pid = std::to_string(daemon.pid());
  EXPECT_EQ("bye", command(daemon, quarlo_test::TESTD_EXIT));
  EXPECT_EQ(0, daemon.wait_for_exit(60000)) << daemon.errors();
  EXPECT_FALSE(quarlo_test::file_exists(daemon.pid_file()));
  EXPECT_FALSE(quarlo_test::file_exists(daemon.address_file()));
  EXPECT_NE(std::string::npos, daemon.log().find("**** test_daemon (quarlo_TESTD) pid " + pid +
                                                 " EXITING WITH STATUS 0"));
  // A sanitizer may report on standard error as late as process exit, leaks for instance, so the
  // text is searched after the daemon has gone. The one word covers the different sanitizers'
  // names.
  EXPECT_EQ(std::string::npos, daemon.errors().find("Sanitizer")) << daemon.errors();
}

// The status asked for, unless a shutdown cleared the wish to be
// restarted: then 99.
TEST_F(DaemonMainExit, StatusIs99OnceTheRestartWishIsCleared) {
  // Both rounds ask for status 7. Flag 0 leaves the wish alone and 7 comes back; flag 1 clears it
  // and 99 replaces the 7.
  for (const auto& [clear, expected] : {std::pair{0, 7}, std::pair{1, 99}}) {
    SCOPED_TRACE(clear);
    TestDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    quarlo::ReliSock sock;
    sock.set_timeout_raw(10);
    ASSERT_EQ(1, sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
    int number = quarlo_test::TESTD_EXIT_WITH;
    int status = 7;
    int flag = clear;
    sock.encode();
    // The order is the message's layout: command number, status, flag, end of message. The command
    // goes out plain, with no handshake before it.
    ASSERT_TRUE(sock.code(number) && sock.code(status) && sock.code(flag) && sock.end_of_message());
    std::string answer;
    // The socket is turned round to receiving before the answer is read.
    sock.decode();
    EXPECT_TRUE(sock.get(answer) && answer == "bye");
    EXPECT_EQ(expected, daemon.wait_for_exit(60000)) << daemon.errors();
    EXPECT_TRUE(daemon.log_has("EXITING WITH STATUS " + std::to_string(expected)));
  }
}

// ---- the daemon's files in a directory another account owns -------------------------

using DaemonFilesInAForeignDirectory = ClientWorld;

// The names a daemon writes beside itself when its pid and address files
// are in the directory.
const char* const kDaemonFileNames[] = {"pid", "address", "address.new", "super", "super.new"};

// The pid file is named by an option and the address files by knobs, but all of them lie in the
// one directory. The fixture's wait is off, and callers use address_files_written instead, which
// covers both address files.
TestDaemonOptions in_foreign_directory(const quarlo_test::ForeignDirectory& dir) {
  TestDaemonOptions options;
  options.arguments = {"-pidfile", dir.path("pid")};
  options.settings = {"TESTD_ADDRESS_FILE=" + dir.path("address"),
                      "TESTD_SUPER_ADDRESS_FILE=" + dir.path("super")};
  options.wait_for_address = false;
  return options;
}

// The file's text, "" while it is not there.
std::string text_if_any(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Callers poll before the daemon has made the file, so a file that cannot be opened is an
  // ordinary case and not a failure.
  if (in) text << in.rdbuf();
  return text.str();
}

// Both address files whole within the limit.
bool address_files_written(const quarlo_test::ForeignDirectory& dir, int timeout_ms) {
  // The limit counts only the sleeps, 50 ms a round, so 60000 means at most 1200 rounds and the
  // real time can be a little longer.
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    // Three lines are asked for, not mere existence: a planted file is already there under that
    // name, and its single line "planted" must not pass for the daemon's.
    if (lines_of(text_if_any(dir.path("address"))).size() == 3 &&
        lines_of(text_if_any(dir.path("super"))).size() == 3) {
      return true;
    }
    usleep(50 * 1000);
  }
  return false;
}

// What another account planted at every name is neither followed nor
// written: each name ends up a file of root's with the daemon's own lines.
TEST_F(DaemonFilesInAForeignDirectory, PlantedLinksAndFilesAreReplacedNeverWritten) {
  // Giving files to another account takes root, so without it the test is skipped and not failed.
  if (!quarlo_test::ForeignDirectory::usable()) GTEST_SKIP() << "needs root";
  enum class Plant { Link, ForeignFile, HardLink };
  const struct {
    const char* what;
    Plant plant;
  } cases[] = {
      {"links to a file of root's", Plant::Link},
      {"files of the directory's owner, writable by all", Plant::ForeignFile},
      {"second names of a file of root's", Plant::HardLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo_test::ForeignDirectory dir;
    // The ".new" names are planted as well, since the daemon writes to those before it renames
    // them into place.
    for (const char* name : kDaemonFileNames) {
      if (c.plant == Plant::Link) dir.plant_link(name);
      if (c.plant == Plant::ForeignFile) dir.plant_file(name, "planted\n");
      if (c.plant == Plant::HardLink) dir.plant_hard_link(name);
    }
    TestDaemon daemon(in_foreign_directory(dir));
    ASSERT_TRUE(address_files_written(dir, 60000)) << daemon.log();
    EXPECT_TRUE(dir.victim_untouched());
    EXPECT_EQ(std::to_string(daemon.pid()) + "\n", quarlo_test::read_file(dir.path("pid")));
    // Only the final names are checked: the ".new" files have been renamed to them by now.
    for (const char* name : {"pid", "address", "super"}) {
      EXPECT_TRUE(dir.is_roots_own_file(name)) << name;
    }
    EXPECT_EQ(0u, lines_of(quarlo_test::read_file(dir.path("address")))[0].rfind("<127.0.0.1:", 0));
    // A reconfiguration writes them all again, through nothing planted.
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
    // The hook runs after the files are rewritten, so its line is the sign that the checks below
    // see the result of the reconfiguration.
    EXPECT_TRUE(daemon.log_has("test daemon: dc_main_config", 10000));
    EXPECT_TRUE(dir.victim_untouched());
    EXPECT_EQ(std::to_string(daemon.pid()) + "\n", quarlo_test::read_file(dir.path("pid")));
  }
}

// A second daemon given the pid file of a running one refuses to start,
// naming the running one, and leaves its files as they were.
TEST_F(DaemonFilesInAForeignDirectory, ASecondDaemonOnAHeldPidFileRefusesToStart) {
  if (!quarlo_test::ForeignDirectory::usable()) GTEST_SKIP() << "needs root";
  quarlo_test::ForeignDirectory dir;
  TestDaemon first(in_foreign_directory(dir));
  ASSERT_TRUE(address_files_written(dir, 60000)) << first.log();
  // Both texts are kept before the second daemon starts, so the later comparison shows any write
  // it made to them.
  const std::string pid_line = quarlo_test::read_file(dir.path("pid"));
  const std::string address = quarlo_test::read_file(dir.path("address"));
  ASSERT_EQ(std::to_string(first.pid()) + "\n", pid_line);

  TestDaemon second(in_foreign_directory(dir));
  EXPECT_EQ(1, second.wait_for_exit(60000)) << second.log();
  const std::string refusal = "DaemonCore: ERROR: pid file " + dir.path("pid") +
                              " is held by another running daemon (pid " +
                              std::to_string(first.pid()) + "); not starting a second one.\n";
  // The refusal has to appear in both places: on standard error for whoever started the daemon,
  // and in the log. It names the first daemon's pid, not the second's own.
  EXPECT_NE(std::string::npos, second.errors().find(refusal)) << second.errors();
  EXPECT_NE(std::string::npos, second.log().find(refusal)) << second.log();
  EXPECT_EQ(pid_line, quarlo_test::read_file(dir.path("pid")));
  EXPECT_EQ(address, quarlo_test::read_file(dir.path("address")));
  EXPECT_TRUE(first.running());

  // Once the first has gone, the file is free again.
  first.kill();
  TestDaemon third(in_foreign_directory(dir));
  // The file may be missing or still hold the first daemon's pid for a while, so the loop waits
  // for the third one's number. If that does not come within the limit, the check after the loop
  // fails and shows what the file holds.
  for (int waited = 0;
       waited < 60000 && text_if_any(dir.path("pid")) != std::to_string(third.pid()) + "\n";
       waited += 50) {
    usleep(50 * 1000);
  }
  EXPECT_EQ(std::to_string(third.pid()) + "\n", quarlo_test::read_file(dir.path("pid")));
}

}  // namespace
}  // namespace daemon_main_test
