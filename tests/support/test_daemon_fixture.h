// The one way tests start a daemon: the test daemon (tests/support/test_daemon/)
// on a throwaway configuration in its own temporary directory (LOG, LOCK
// and SPOOL there), its command sockets on 127.0.0.1 at a port the kernel
// picks, no shared port, IPv6 only where the host has ::1. It runs as
// "test_daemon -f -pidfile <dir>/pid" and the test's own arguments. The
// fixture waits (bounded) for the daemon's address file and hands out its
// address; when the object goes (or at once with stop()) the daemon is
// asked to leave by its exit command, else ended by SIGKILL, and reaped;
// when the test has failed by then, the end of the daemon's log is printed
// first. Nothing here waits for ever.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

struct TestDaemonOptions {
  // Configuration lines NAME=VALUE after the fixture's own (a later line
  // holds over an earlier one).
  std::vector<std::string> settings = {};
  // Whether the daemon writes its exchange reports (reports_path()).
  bool report = true;
  // How long to wait for the address file.
  int start_timeout_ms = 60000;
  // Arguments after "-f -pidfile <file>".
  std::vector<std::string> arguments = {};
  // NAME=VALUE entries of the daemon's environment, a bare NAME taken out
  // (the test's own environment stays otherwise).
  std::vector<std::string> environment = {};
  // Whether to wait for the address file; without, the constructor returns
  // once the daemon is started (runs that end at once, or write no file).
  bool wait_for_address = true;
  // The daemon sits behind the shared port: its address names the server's
  // port (or port 0), so ok() needs only an address, and the daemon is
  // ended by SIGKILL, never by an exit command sent to that port.
  bool behind_shared_port = false;
  // The address file waited for, under the daemon's directory (the default
  // is what TESTD_ADDRESS_FILE names).
  std::string address_file = "address";
  // A program (its arguments) that runs first and replaces itself with the
  // daemon, whose command line follows it: the test parent
  // (tests/support/test_parent/) that hands the daemon what a parent
  // daemon would. Empty: the daemon is started directly.
  std::vector<std::string> launcher = {};
};

class TestDaemon {
 public:
  explicit TestDaemon(const TestDaemonOptions& options = {});
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // The daemon came up and wrote its address file.
  bool ok() const { return port_ > 0 || (behind_shared_port_ && !address_.empty()); }
  // The address file's three lines: the address, the version stamp and the
  // platform stamp.
  const std::string& address() const { return address_; }
  const std::string& version_line() const { return version_; }
  const std::string& platform_line() const { return platform_; }
  int port() const { return port_; }
  // "<127.0.0.1:port>"
  std::string loopback_address() const;
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

  // The next line of the exchange reports, or "" when none came in time.
  std::string read_report_line(int timeout_ms);
  // The daemon's log so far, and whether a line with the fragment comes
  // into it within the limit.
  std::string log() const;
  bool log_has(const std::string& fragment, int timeout_ms = 0) const;
  // What the daemon wrote to standard error (the sanitizers' reports).
  std::string errors() const;
  // The daemon's open descriptors as /proc shows them; -1 when it is gone.
  int open_descriptors() const;

  // Waits at most timeout_ms for the daemon to end by itself; its exit
  // status (128 + signal), or -1 when it is still running (then killed).
  int wait_for_exit(int timeout_ms);
  // Asks the daemon to leave by its exit command and waits (bounded) for
  // it; else SIGKILL. Its exit status as wait_for_exit gives it.
  int stop();
  // Ends the daemon by SIGKILL and reaps it.
  void kill();
  // A line of what the daemon wrote to its standard output.
  std::string read_output_line(int timeout_ms) { return process_.read_line(timeout_ms); }

  std::string pid_file() const { return dir_ / "pid"; }
  std::string address_file() const { return dir_ / address_file_; }
  std::string config_file() const { return dir_ / "daemon.conf"; }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  BackgroundProcess process_;
  std::string address_;
  std::string version_;
  std::string platform_;
  int port_ = 0;
  bool behind_shared_port_ = false;
  std::string address_file_ = "address";
  int report_fd_ = -1;
  std::string pending_;
};

}  // namespace quarlo_test
