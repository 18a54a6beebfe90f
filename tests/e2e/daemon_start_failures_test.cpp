// What a daemon started by hand does when its start or a reconfiguration
// goes wrong, through the real test daemon: every way out removes the pid
// and address files it wrote, a fatal start-up error reaches the terminal
// with the host's reason, a relative configuration path survives the move
// into the log folder, and a reconfiguration that cannot read its source
// keeps the daemon serving. Also the test daemon's own client, which the
// pages use: an unknown command name and a failed command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files_test_support.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_start_failures_test {
namespace {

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
  const std::string nobody = "<127.0.0.1:" + std::to_string(quarlo_test::free_loopback_port()) + ">";
  const ExitCase cases[] = {
      {"a command port already taken",
       {"-port", port},
       {},
       4,
       {"ERROR \"Failed to listen(" + port +
        ") on TCP/IPv4 command socket. Does this computer have IPv4 support?\""},
       "Sock::bind failed: WSAError = 98 (Address already in use)",
       false,
       false},
      {"a log folder that does not exist",
       {},
       {"LOG=$(SPOOL)/missing"},
       4,
       {"Cannot open log file '", "/spool/missing/TestDaemonLog': No such file or directory "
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
        " failed."},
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
                      "cd \"${QUARLO_CONFIG%/*}\" && QUARLO_CONFIG=daemon.conf exec \"$@\"",
                      "sh"};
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

}  // namespace
}  // namespace daemon_start_failures_test
