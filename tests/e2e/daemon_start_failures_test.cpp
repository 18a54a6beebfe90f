// What a daemon started by hand does when its start or a reconfiguration
// goes wrong, through the real test daemon: every way out removes the pid
// and address files it wrote, a fatal start-up error reaches the terminal
// with the host's reason, a relative configuration path survives the move
// into the log folder, and a reconfiguration that cannot read its source
// keeps the daemon serving. Also the test daemon's own client, which the
// pages use: an unknown command name and a failed command. And the mistakes
// a user makes by hand (a bad port, an unknown argument, a broken
// configuration line), each named on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_command_clients.h"
#include "tests/support/files_test_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_start_failures_test {
namespace {

using quarlo_test::lines_of;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A TCP listener on 127.0.0.1 held for the test: the port a daemon is
// told to take is already taken.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ---- runs that end by themselves -------------------------------------------------

struct ExitCase {
  const char* name;
  std::vector<std::string> arguments;  // after "-f -pidfile <file>"
  std::vector<std::string> settings;
  int status;
  std::vector<std::string> on_stderr;  // fragments of standard error
  std::string in_log;                  // a fragment of the log; "" for none asked
  bool pid_file_left;
  bool address_file_left;
};

TEST(DaemonStartFailures, EveryExitSaysWhyAndLeavesNoStaleFiles) {
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  const std::string port = std::to_string(held.port());
  const std::string nobody =
      "<127.0.0.1:" + std::to_string(quarlo_test::free_loopback_port()) + ">";
  const ExitCase cases[] = {
      {"a command port already taken",
       {"-port", port},
       {},
       4,
       {"ERROR \"Failed to listen(" + port +
        ") on TCP/IPv4 command socket. Does this computer have IPv4 support? (Address already in "
        "use)\""},
       "Sock::bind failed: WSAError = 98 (Address already in use)",
       false,
       false},
      {"a log folder that does not exist",
       {},
       {"LOG=$(SPOOL)/missing"},
       4,
       {"Cannot open log file '",
        "/spool/missing/TestDaemonLog': No such file or directory "
        "(TESTD_LOG names it, and its folder, usually LOG, must exist)"},
       "",
       false,
       false},
      {"the client given a command name the table does not have",
       {"-port", "0", "client", nobody, "answers", "DC_NO_SUCH_COMMAND"},
       {"TESTD_CLIENT_EXIT_WHEN_DONE=true"},
       1,
       {"test daemon: client: unknown command DC_NO_SUCH_COMMAND: give a name of the command "
        "table"},
       "",
       false,
       false},
      {"the client sending to a daemon that is not there",
       {"-port", "0", "client", nobody, "answers", "DC_NOP"},
       {"TESTD_CLIENT_EXIT_WHEN_DONE=true"},
       1,
       {"test daemon: client: DC_NOP failed: SECMAN:2003:TCP connection to daemon at " + nobody +
        " failed: Connection refused."},
       "EXITING WITH STATUS 1",
       false,
       false},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemonOptions options;
    options.arguments = c.arguments;
    options.settings = c.settings;
    options.wait_for_address = false;
    options.report = false;
    TestDaemon daemon(options);
    EXPECT_EQ(daemon.wait_for_exit(60000), c.status);
    const std::string errors = daemon.errors();
    for (const std::string& fragment : c.on_stderr) {
      EXPECT_NE(errors.find(fragment), std::string::npos) << fragment << "\nstderr:\n" << errors;
    }
    if (!c.in_log.empty()) {
      EXPECT_TRUE(daemon.log_has(c.in_log)) << daemon.log();
    }
    EXPECT_EQ(exists(daemon.pid_file()), c.pid_file_left);
    EXPECT_EQ(exists(daemon.address_file()), c.address_file_left);
  }
}

// ---- what an operator meets off the path ---------------------------------------

struct OperatorCase {
  const char* what;
  std::vector<std::string> arguments;    // after "-f -pidfile <file>"
  std::vector<std::string> settings;     // after the fixture's and CLAIMTOBE for all
  std::vector<std::string> environment;  // NAME=VALUE, or NAME to unset it
  int status;
  std::vector<std::string> stderr_lines;  // each the start of a line of standard error
  std::string in_log;                     // a fragment of the log; "" for none asked
};

// Mistakes a user makes by hand, each a real run: the status it ends with,
// and the lines that name the cause on standard error (the log's line where
// the daemon runs on).
TEST(DaemonStartFailures, EachMistakeEndsWithItsStatusAndNamesItsCause) {
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  const std::string port = std::to_string(held.port());
  quarlo_test::TestDaemon target(quarlo_test::admin_daemon_options());
  ASSERT_TRUE(target.ok());
  const std::string address = target.address();
  const std::string nobody =
      "<127.0.0.1:" + std::to_string(quarlo_test::free_loopback_port()) + ">";
  quarlo_test::TempDir files;
  const std::string no_operator = files / "no_operator.conf";
  quarlo_test::write_file(no_operator, "A = 1\njust some words\n");
  const std::string unclosed = files / "unclosed.conf";
  quarlo_test::write_file(unclosed, "A = 1\nY = $(X\n");
  const std::vector<std::string> client = {"SEC_USE_FAMILY_SESSION=false", "ALLOW_CLIENT=*",
                                           "TESTD_CLIENT_EXIT_WHEN_DONE=true"};
  auto with_client = [&](std::vector<std::string> more) {
    more.insert(more.begin(), client.begin(), client.end());
    return more;
  };
  const std::string unknown_usage =
      "; usage: test_daemon [options] [client TARGET RESULT_FILE COMMAND...] (test_daemon --help "
      "lists the options)";
  const std::string port_hint = "   Please specify the port to use for the command socket.";
  const OperatorCase cases[] = {
      {"a port that is no number",
       {"-port", "abc"},
       {},
       {},
       1,
       {"DaemonCore: ERROR: -port needs a number from 0 to 65535, not \"abc\".", port_hint},
       ""},
      {"an empty port variable: the next option taken as the port",
       {"-port", "-pidfile", "other.pid"},
       {},
       {},
       1,
       {"DaemonCore: ERROR: -port needs a number from 0 to 65535, not \"-pidfile\".", port_hint},
       ""},
      {"a port past 65535",
       {"-port", "65536"},
       {},
       {},
       1,
       {"DaemonCore: ERROR: -port needs a number from 0 to 65535, not \"65536\".", port_hint},
       ""},
      {"a long option the daemon does not have",
       {"--port", "5"},
       {},
       {},
       1,
       {"test daemon: unknown argument \"--port\"" + unknown_usage},
       ""},
      {"an option the daemon does not have",
       {"-x"},
       {},
       {},
       1,
       {"test daemon: unknown argument \"-x\"" + unknown_usage},
       ""},
      {"a command port already taken",
       {"-port", port},
       {},
       {},
       4,
       {"ERROR \"Failed to listen(" + port +
        ") on TCP/IPv4 command socket. Does this computer have IPv4 support? (Address already in "
        "use)\" at line "},
       ""},
      {"a configuration line without '=' or ':'",
       {},
       {"LOCAL_CONFIG_FILE=" + no_operator},
       {},
       1,
       {"Configuration Error Line 2 while reading config source " + no_operator,
        "\"just some words\" has no '=' or ':'; a setting is written NAME = VALUE"},
       ""},
      {"an unclosed reference, kept as text: the daemon runs on (its client ends)",
       {"-port", "0", "client", address, files / "answers", "DC_NOP"},
       with_client({"LOCAL_CONFIG_FILE=" + unclosed}),
       {},
       0,
       {},
       "WARNING: Config source \"" + unclosed +
           "\", Line 2: the reference \"$(X\" has no closing ')'; it is kept as text"},
      {"no configuration named",
       {},
       {},
       {"QUARLO_CONFIG"},
       1,
       {" HKEY_LOCAL_MACHINE\\Software\\quarlo\\QUARLO_CONFIG",
        "Hint: set QUARLO_CONFIG to a configuration file; docs/examples/daemon.conf is a sample.",
        "Exiting."},
       ""},
      {"the client sending a command the daemon has no handler for",
       {"-port", "0", "client", address, files / "unknown", "12345"},
       client,
       {},
       1,
       {"test daemon: client: 12345 failed: SECMAN:2007:Failed to end jovalin message.",
        "test daemon: client: the daemon at " + address +
            " closed the connection after command 12345; the command may not be registered there "
            "(its log would say UNREGISTERED COMMAND)"},
       ""},
      {"the client sending to a daemon that is not there",
       {"-port", "0", "client", nobody, files / "nobody", "DC_NOP"},
       client,
       {},
       1,
       {"test daemon: client: could not connect to " + nobody +
        ": Connection refused; is the daemon running at that address?"},
       ""},
  };
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestDaemonOptions options = quarlo_test::admin_daemon_options(c.settings);
    options.arguments = c.arguments;
    options.environment = c.environment;
    options.wait_for_address = false;
    options.report = false;
    TestDaemon daemon(options);
    EXPECT_EQ(daemon.wait_for_exit(60000), c.status);
    const std::string errors = daemon.errors();
    const std::vector<std::string> lines = lines_of(errors);
    for (const std::string& start : c.stderr_lines) {
      const auto begins_so = [&](const std::string& line) { return line.rfind(start, 0) == 0; };
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), begins_so)) << start << "\nstderr:\n"
                                                                      << errors;
    }
    if (!c.in_log.empty()) {
      EXPECT_TRUE(daemon.log_has(c.in_log)) << daemon.log();
    }
  }
  EXPECT_TRUE(target.log_has("Received TCP command (12345) (UNREGISTERED COMMAND!)"));
}

// ---- reconfiguration -----------------------------------------------------------

// Counts the lines of the log that hold the fragment.
size_t lines_with(const std::string& log, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// Started from its own folder with QUARLO_CONFIG=daemon.conf, relative: the
// daemon moves into its log folder, and still reads the same file at a
// reconfiguration. Then the file goes away: the reconfiguration says why
// and the daemon goes on serving with what it had, until it is stopped.
TEST(DaemonStartFailures, ARelativeConfigurationSurvivesReconfigurations) {
  TestDaemonOptions options;
  options.report = false;
  // The fixture names its configuration by an absolute path; the shell
  // moves to that file's folder and hands the daemon the bare name.
  options.launcher = {"/bin/sh", "-c",
                      "cd \"${QUARLO_CONFIG%/*}\" && QUARLO_CONFIG=daemon.conf exec \"$@\"", "sh"};
  options.settings = {"LOCK=$(SPOOL)/no-lock-folder"};
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  EXPECT_TRUE(daemon.log_has("Using config source: " + daemon.config_file()));
  // The LOCK folder that is not there is said once, at start.
  EXPECT_EQ(lines_with(daemon.log(), "DaemonCore: ERROR: the LOCK folder " +
                                         daemon.dir().file("spool/no-lock-folder") +
                                         " cannot be used (No such file or directory)"),
            1u);

  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.log_has("dc_main_config", 60000)) << daemon.log();
  EXPECT_TRUE(daemon.running());

  const std::string moved = daemon.config_file() + ".away";
  ASSERT_EQ(std::rename(daemon.config_file().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  EXPECT_TRUE(daemon.log_has("DaemonCore: ERROR: cannot read the configuration source " +
                                 daemon.config_file() +
                                 " (No such file or directory); reconfiguration skipped, the "
                                 "running configuration is kept",
                             60000))
      << daemon.log();
  EXPECT_TRUE(daemon.running());
  EXPECT_TRUE(exists(daemon.pid_file()));
  EXPECT_TRUE(exists(daemon.address_file()));
  EXPECT_EQ(lines_with(daemon.log(), "dc_main_config"), 1u);

  // Still serving: its exit command is answered, and the exit removes both
  // files.
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(exists(daemon.pid_file()));
  EXPECT_FALSE(exists(daemon.address_file()));
}

// A hang-up wakes the loop through the wake-up pair, the byte sent with its
// flag: no reconfiguration is taken for a stray byte.
TEST(DaemonStartFailures, TwoHangUpsReconfigureTwiceWithoutAStrayWakeUp) {
  TestDaemonOptions options;
  options.report = false;
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  for (size_t reconfigured = 1; reconfigured <= 2; ++reconfigured) {
    SCOPED_TRACE(reconfigured);
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    for (int i = 0; i < 600 && lines_with(daemon.log(), "dc_main_config") < reconfigured; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(lines_with(daemon.log(), "dc_main_config"), reconfigured) << daemon.log();
  }
  EXPECT_EQ(lines_with(daemon.log(), "async_pipe_signal is false"), 0u) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace daemon_start_failures_test
