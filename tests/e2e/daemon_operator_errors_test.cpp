// What an operator meets off the path, through the real test daemon: a
// reconfiguration whose configuration cannot be loaded keeps the running
// one and logs why (each way a load fails), every option that takes a value
// refuses one that is no value of it, a pid file that cannot be written is
// said with the host's reason, and the client says why a target is no
// daemon's address.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/files_test_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_operator_errors_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::lines_of;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

size_t lines_with(const std::string& log, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// Waits (bounded) until the log holds the fragment count times.
bool log_counts(const TestDaemon& daemon, const std::string& fragment, size_t count) {
  for (int i = 0; i < 600; ++i) {
    if (lines_with(daemon.log(), fragment) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The value the running daemon answers for a setting (CONFIG_VAL).
std::string running_value(const TestDaemon& daemon, const std::string& name) {
  HandshakeClient client;
  auto sock = quarlo_test::start_admin_command(client, daemon, quarlo::CONFIG_VAL);
  if (!sock) return "<no command>";
  std::string text = name;
  sock->encode();
  if (!sock->code(text) || !sock->end_of_message()) return "<send failed>";
  sock->decode();
  char* value = nullptr;
  if (!sock->get_nullstr(value)) return "<read failed>";
  std::string answer = value ? value : "<null>";
  std::free(value);
  return answer;
}

// ---- a reconfiguration that cannot be loaded ---------------------------------------

struct BadReconfiguration {
  const char* what;
  std::string appended;             // lines added to the working configuration
  std::vector<std::string> in_log;  // each a fragment of a line the refusal logs
  bool by_command = false;          // DC_RECONFIG_FULL rather than SIGHUP
  bool reads_fail = false;          // the file's reads fail (EIO) after the first
};

// strace attached to the daemon, failing with EIO every read of the file
// after the first (a real read error at the system call), until destroyed.
class FailedReads {
 public:
  FailedReads(pid_t daemon, const std::string& file) {
    const std::string pid = std::to_string(daemon);
    std::vector<std::string> args = {"strace",
                                     "-qq",
                                     "-f",
                                     "-o",
                                     "/dev/null",
                                     "-p",
                                     pid,
                                     "-P",
                                     file,
                                     "-e",
                                     "trace=read",
                                     "-e",
                                     "inject=read:error=EIO:when=2+"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Attached once the daemon's main thread names a tracer.
    for (int i = 0; pid_ > 0 && i < 300 && !attached(daemon); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FailedReads() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // strace detaches and leaves the daemon running
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FailedReads(const FailedReads&) = delete;
  FailedReads& operator=(const FailedReads&) = delete;

  static bool attached(pid_t daemon) {
    const std::string status =
        quarlo_test::read_file("/proc/" + std::to_string(daemon) + "/status");
    const size_t at = status.find("TracerPid:");
    return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
  }

 private:
  pid_t pid_ = -1;
};

const std::string kKept =
    "DaemonCore: ERROR: the configuration cannot be loaded; reconfiguration skipped, the running "
    "configuration is kept";

// Each way a load can fail, sent by SIGHUP to one running daemon: it goes on
// with the settings it had, the log names the file, the line or setting and
// what is wrong; then a good file's change is taken at the next SIGHUP.
TEST(DaemonOperatorErrors, AReconfigurationThatCannotLoadKeepsTheRunningConfiguration) {
  TestDaemon daemon(quarlo_test::admin_daemon_options({"TESTD_MARK=first"}));
  ASSERT_TRUE(daemon.ok());
  const std::string conf = daemon.config_file();
  const std::string good = quarlo_test::read_file(conf);
  const std::string missing = daemon.dir() / "missing.conf";
  std::string doubling = "L0 = " + std::string(1024, 'x') + "\n";
  for (int i = 1; i <= 13; ++i) {
    doubling += "L" + std::to_string(i) + " = $(L" + std::to_string(i - 1) + ")$(L" +
                std::to_string(i - 1) + ")\n";
  }
  const BadReconfiguration cases[] = {
      {"a line without '=' or ':'",
       "TESTD_MARK = bad\njust some words\n",
       {"DaemonCore: ERROR: Configuration Error Line ",
        " while reading global config source " + conf,
        "\"just some words\" has no '=' or ':'; a setting is written NAME = VALUE"}},
      {"an include of a file that is missing",
       "TESTD_MARK = bad\ninclude : " + missing + "\n",
       {"DaemonCore: ERROR: Error \"" + missing + "\", Line ",
        "DaemonCore: ERROR: Configuration Error Line ",
        " while reading global config source " + conf}},
      {"a reference cycle in a setting the daemon reads",
       "TESTD_MARK = $(TESTD_MARK_LOOP)\nTESTD_MARK_LOOP = $(TESTD_MARK)\n",
       {"DaemonCore: ERROR: the setting TESTD_MARK (" + conf + ", line ",
        "): iteration limit exceeded while macro expanding: "}},
      {"an expansion past the size bound",
       doubling + "TESTD_MARK = $(L13)\n",
       {"DaemonCore: ERROR: the setting ",
        "size limit of 4194304 bytes exceeded while macro "
        "expanding"}},
      {"an integer setting that is no integer",
       "TESTD_MARK = bad\nMAX_ACCEPTS_PER_CYCLE = lots\n",
       {"DaemonCore: ERROR: the setting MAX_ACCEPTS_PER_CYCLE = lots (" + conf + ", line ",
        ") is refused: Invalid result (not an integer) for MAX_ACCEPTS_PER_CYCLE (lots)"}},
      {"an integer below its range, by DC_RECONFIG_FULL",
       "TESTD_MARK = bad\nMAX_UDP_MSGS_PER_CYCLE = -5\n",
       {"DaemonCore: ERROR: the setting MAX_UDP_MSGS_PER_CYCLE = -5 (" + conf + ", line ",
        ") is refused: "},
       true},
      {"a boolean that is no boolean",
       "TESTD_MARK = bad\nALWAYS_REUSEADDR = maybe\n",
       {"DaemonCore: ERROR: the setting ALWAYS_REUSEADDR = maybe (" + conf + ", line ",
        "is not a valid boolean"}},
      {"a log size that is no size",
       "TESTD_MARK = bad\nMAX_TESTD_LOG = huge\n",
       {"DaemonCore: ERROR: the setting MAX_TESTD_LOG = huge (" + conf + ", line ",
        "MAX_TESTD_LOG must be an integer literal >= 0"}},
      {"a security requirement that is no requirement",
       "TESTD_MARK = bad\nSEC_DEFAULT_AUTHENTICATION = SOMETIMES\n",
       {"DaemonCore: ERROR: the setting SEC_DEFAULT_AUTHENTICATION = SOMETIMES (" + conf +
            ", line ",
        "is refused: SECMAN: SEC_DEFAULT_AUTHENTICATION=SOMETIMES is invalid!"}},
      // The first read ends inside the padding: the part before it, which
      // changes TESTD_MARK, is not the whole file.
      {"a read error after the first read",
       "TESTD_MARK = bad\n" + std::string(8192, '#') + "\n",
       {"DaemonCore: ERROR: Configuration Error Line ",
        "cannot read the rest of " + conf + ": Input/output error"},
       false,
       true},
  };
  size_t refusals = 0;
  for (const BadReconfiguration& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo_test::write_file(conf, good + c.appended);
    {
      std::unique_ptr<FailedReads> failing;
      if (c.reads_fail) {
        failing = std::make_unique<FailedReads>(daemon.pid(), conf);
        ASSERT_TRUE(FailedReads::attached(daemon.pid()));
      }
      if (c.by_command) {
        HandshakeClient client;
        ASSERT_TRUE(quarlo_test::send_empty_command(client, daemon, quarlo::DC_RECONFIG_FULL));
      } else {
        ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
      }
      ASSERT_TRUE(log_counts(daemon, kKept, ++refusals)) << daemon.log();
    }
    const std::string log = daemon.log();
    for (const std::string& fragment : c.in_log) {
      EXPECT_NE(log.find(fragment), std::string::npos) << fragment << "\nlog:\n" << log;
    }
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(exists(daemon.pid_file()));
    EXPECT_TRUE(exists(daemon.address_file()));
    EXPECT_EQ(running_value(daemon, "TESTD_MARK"), "first");
  }
  EXPECT_EQ(lines_with(daemon.log(), "dc_main_config TESTD_MARK="), 0u) << daemon.log();

  quarlo_test::write_file(conf, good + "TESTD_MARK = second\n");
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  EXPECT_TRUE(daemon.log_has("dc_main_config TESTD_MARK=second", 60000)) << daemon.log();
  EXPECT_EQ(running_value(daemon, "TESTD_MARK"), "second");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(exists(daemon.pid_file()));
}

// At a start, a cycle in a setting the daemon reads there ends it (status 4)
// with a line that names the setting and the file, on standard error and in
// the log.
TEST(DaemonOperatorErrors, ACycleAtStartNamesTheSettingAndTheFile) {
  TestDaemonOptions options = quarlo_test::admin_daemon_options(
      {"TESTD_DELAY_RECONFIG=$(TESTD_LOOP)", "TESTD_LOOP=$(TESTD_DELAY_RECONFIG)"});
  options.wait_for_address = false;
  options.report = false;
  TestDaemon daemon(options);
  EXPECT_EQ(daemon.wait_for_exit(60000), 4);
  const std::string fragment =
      "; in the setting TESTD_DELAY_RECONFIG (" + daemon.config_file() + ", line ";
  EXPECT_NE(daemon.errors().find("iteration limit exceeded while macro expanding: "),
            std::string::npos)
      << daemon.errors();
  EXPECT_NE(daemon.errors().find(fragment), std::string::npos) << daemon.errors();
  EXPECT_TRUE(daemon.log_has(fragment)) << daemon.log();
}

// ---- a start on a value the daemon would refuse later --------------------------------

struct RefusedStart {
  const char* what;
  std::vector<std::string> settings;     // after the fixture's
  std::vector<std::string> environment;  // the daemon's, after the fixture's
  int status;
  std::vector<std::string> stderr_lines;  // each a fragment of a line of standard error
  bool logged;                            // the log holds them too
  bool reads_fail = false;                // the file's reads fail (EIO) after the first
};

// A value refused at its first use (a client's command, the first session, a
// log's rotation) ends the start instead, before the pid and address files
// say the daemon is up; a file that cannot be read whole is never half
// taken.
TEST(DaemonOperatorErrors, AStartRefusesEveryValueItWouldRefuseLater) {
  const std::string refused = "DaemonCore: ERROR: the setting ";
  const std::string not_started =
      "DaemonCore: ERROR: the configuration cannot be used; the daemon does not start";
  const std::string not_integer =
      ") is refused: Invalid result (not an integer) for "
      "NETWORK_MAX_PENDING_CONNECTS (none) in quarlo configuration.";
  const RefusedStart cases[] = {
      {"an integer setting that is no integer, in the file",
       {"NETWORK_MAX_PENDING_CONNECTS=none"},
       {},
       4,
       {refused + "NETWORK_MAX_PENDING_CONNECTS = none (", "daemon.conf, line ", not_integer,
        not_started},
       true},
      {"the same in the environment",
       {},
       {"_quarlo_NETWORK_MAX_PENDING_CONNECTS=none"},
       4,
       {refused + "NETWORK_MAX_PENDING_CONNECTS = none (the environment variable "
                  "_quarlo_NETWORK_MAX_PENDING_CONNECTS)",
        not_integer, not_started},
       true},
      {"a security requirement that is no requirement",
       {"SEC_DEFAULT_AUTHENTICATION=SOMETIMES"},
       {},
       4,
       {refused + "SEC_DEFAULT_AUTHENTICATION = SOMETIMES (",
        ") is refused: SECMAN: SEC_DEFAULT_AUTHENTICATION=SOMETIMES is invalid!", not_started},
       true},
      {"a log size that is no size: no log to write it to",
       {"MAX_TESTD_LOG=huge"},
       {},
       4,
       {refused + "MAX_TESTD_LOG = huge (",
        ") is refused: Invalid config MAX_TESTD_LOG = huge: MAX_TESTD_LOG must be an integer "
        "literal >= 0",
        not_started},
       false},
      // The padding puts the fixture's allow lines past the first read.
      {"a read error after the first read",
       {"TESTD_PADDING=" + std::string(8192, 'x')},
       {"ASAN_OPTIONS=detect_leaks=0"},  // the leak check cannot trace a traced process
       1,
       {"Configuration Error Line ", "cannot read the rest of ", "daemon.conf: Input/output error"},
       false,
       true},
  };
  for (const RefusedStart& c : cases) {
    SCOPED_TRACE(c.what);
    TestDaemonOptions options = quarlo_test::admin_daemon_options();
    options.settings.insert(options.settings.begin(), c.settings.begin(), c.settings.end());
    options.environment = c.environment;
    if (c.reads_fail) {
      options.launcher = {"sh", "-c",
                          "exec strace -qq -o /dev/null -P \"$QUARLO_CONFIG\" -e trace=read "
                          "-e inject=read:error=EIO:when=2+ \"$@\"",
                          "sh"};
    }
    options.wait_for_address = false;
    options.report = false;
    TestDaemon daemon(options);
    EXPECT_EQ(daemon.wait_for_exit(60000), c.status);
    const std::string errors = daemon.errors();
    const std::string log = daemon.log();
    for (const std::string& fragment : c.stderr_lines) {
      EXPECT_NE(errors.find(fragment), std::string::npos) << fragment << "\nstderr:\n" << errors;
      EXPECT_EQ(log.find(fragment) != std::string::npos, c.logged) << fragment << "\nlog:\n" << log;
    }
    EXPECT_FALSE(exists(daemon.pid_file()));
    EXPECT_FALSE(exists(daemon.address_file()));
  }
}

// ---- the command line, the pid file and the client -----------------------------------

struct OperatorCase {
  const char* what;
  std::vector<std::string> arguments;     // after "-f -pidfile <file>"
  std::vector<std::string> settings;      // after the fixture's
  int status;                             // -1: still running after the wait (then stopped)
  std::vector<std::string> stderr_lines;  // each the start of a line of standard error
  std::string in_log;                     // a fragment of the log; "" for none asked
};

// Each a real run: its status, the lines of standard error that name the
// cause, and the log's line where the daemon runs on.
TEST(DaemonOperatorErrors, EachMistakeNamesItsCause) {
  quarlo_test::TempDir files;
  const std::string not_a_folder = files / "plain";
  quarlo_test::write_file(not_a_folder, "x\n");
  const std::vector<std::string> client = {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*",
                                           "TESTD_CLIENT_EXIT_WHEN_DONE=true"};
  const std::string run_for_hint = "   Please specify the number of minutes to run for.";
  const std::string give = "; give a daemon's address, the first line of its address file";
  const std::string answers = files / "answers";
  const OperatorCase cases[] = {
      {"-runfor that is no number",
       {"-runfor", "abc"},
       {},
       1,
       {"DaemonCore: ERROR: -runfor needs a number of minutes from 0 to 35791394, not \"abc\".",
        run_for_hint},
       ""},
      {"-runfor given the next option",
       {"-runfor", "-pidfile", "other.pid"},
       {},
       1,
       {"DaemonCore: ERROR: -runfor needs a number of minutes from 0 to 35791394, not "
        "\"-pidfile\".",
        run_for_hint},
       ""},
      {"-pidfile given the next option",
       {"-pidfile", "-port", "0"},
       {},
       1,
       {"DaemonCore: ERROR: -pidfile needs another argument, not the option \"-port\".",
        "   Please specify a filename to store the pid."},
       ""},
      {"-log given the next option",
       {"-log", "-f"},
       {},
       1,
       {"DaemonCore: ERROR: -log needs another argument, not the option \"-f\"."},
       ""},
      {"-config given the next option",
       {"-config", "-q"},
       {},
       1,
       {"DaemonCore: ERROR: -config needs another argument, not the option \"-q\".",
        "   Please specify the filename of the config file."},
       ""},
      {"-sock given the next option",
       {"-sock", "-append", "x"},
       {},
       1,
       {"DaemonCore: ERROR: -sock needs another argument, not the option \"-append\".",
        "   Please specify a socket name."},
       ""},
      {"a pid file in a folder that is missing: the daemon runs without one",
       {"-pidfile", files / "no-folder/daemon.pid", "-port", "0", "client", "", answers, "DC_NOP"},
       client,
       1,
       {"DaemonCore: ERROR: Can't open pid file " + files / "no-folder/daemon.pid" +
        " (No such file or directory); running without a pid file"},
       "DaemonCore: ERROR: Can't open pid file " + files / "no-folder/daemon.pid" +
           " (No such file or directory); running without a pid file"},
      {"a pid file under a parent that is a file",
       {"-pidfile", not_a_folder + "/daemon.pid", "-port", "0", "client", "", answers, "DC_NOP"},
       client,
       1,
       {"DaemonCore: ERROR: Can't open pid file " + not_a_folder +
        "/daemon.pid (Not a directory); running without a pid file"},
       ""},
      {"the client given an empty target",
       {"-port", "0", "client", "", answers, "DC_NOP"},
       client,
       1,
       {"test daemon: client: DC_NOP failed: TIREL:6001:Can't connect to unknown daemon: no "
        "address is known for it",
        "test daemon: client: the target is empty" + give},
       ""},
      {"the client given an address cut short",
       {"-port", "0", "client", "<127.0.0.1:", answers, "DC_NOP"},
       client,
       1,
       {"test daemon: client: ",
        "the target \"<127.0.0.1:\" is not an address of the form "
        "<IP:PORT>" +
            give},
       ""},
      {"the client given an address file that does not exist",
       {"-port", "0", "client", files / "no-such-address-file", answers, "DC_NOP"},
       client,
       1,
       {"test daemon: client: DC_NOP failed: TIREL:6001:Can't connect to daemon " +
            files / "no-such-address-file" + ": \"" + files / "no-such-address-file" +
            "\" is not a daemon's address of the form <IP:PORT>",
        "test daemon: client: the target \"" + files / "no-such-address-file" +
            "\" is no address, and no file of that name can be read (No such file or directory)" +
            give},
       ""},
  };
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestDaemonOptions options = quarlo_test::admin_daemon_options(c.settings);
    options.arguments = c.arguments;
    options.wait_for_address = false;
    options.report = false;
    TestDaemon daemon(options);
    EXPECT_EQ(daemon.wait_for_exit(60000), c.status);
    const std::string errors = daemon.errors();
    const std::vector<std::string> lines = lines_of(errors);
    for (const std::string& start : c.stderr_lines) {
      const auto holds = [&](const std::string& line) {
        return line.find(start) != std::string::npos;
      };
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), holds)) << start << "\nstderr:\n"
                                                                  << errors;
    }
    if (!c.in_log.empty()) {
      EXPECT_TRUE(daemon.log_has(c.in_log)) << daemon.log();
    }
  }
}

}  // namespace
}  // namespace daemon_operator_errors_test
