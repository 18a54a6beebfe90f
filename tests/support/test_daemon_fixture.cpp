#include "tests/support/test_daemon_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/machine_speed.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool host_has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of_file(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(whole_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The port of "<host:port...>", 0 when there is none.
int port_of(const std::string& address) {
  const size_t colon = address.rfind(':', address.find_first_of("?>"));
  if (colon == std::string::npos) return 0;
  return std::atoi(address.c_str() + colon + 1);
}

// Sets NAME=VALUE entries (a bare NAME unsets it) for the life of the
// object, then puts back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      const size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const char* old = getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (eq == std::string::npos) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), entry.c_str() + eq + 1, 1);
      }
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sends the test daemon's exit command (a plain command: its number and the
// end of the message) on a fresh connection; whether it went out.
bool send_exit_command(int port) {
  const int fd = connect_to_loopback(port, 2);
  if (fd < 0) return false;
  // One packet: the end flag, the body's length, the command as 8 bytes.
  unsigned char packet[13] = {1, 0, 0, 0, 8};
  const uint64_t command = TESTD_EXIT;
  for (int i = 0; i < 8; ++i) packet[5 + i] = static_cast<unsigned char>(command >> (56 - 8 * i));
  const bool sent =
      ::send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
  // The answer, or the end of the connection, tells the command arrived.
  char answer[64];
  if (sent) (void)::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  return sent;
}

}  // namespace

TestDaemon::TestDaemon(const TestDaemonOptions& options) {
  for (const char* sub : {"log", "lock", "spool"}) mkdir((dir_ / sub).c_str(), 0755);
  address_file_ = options.address_file;
  const std::string address_file = dir_ / "address";
  std::string config = "LOG = " + dir_ / "log" + "\n" + "LOCK = " + dir_ / "lock" + "\n" +
                       "SPOOL = " + dir_ / "spool" + "\n" +
                       "TESTD_LOG = $(LOG)/TestDaemonLog\n"
                       "TESTD_DEBUG = D_COMMAND D_SECURITY\n"
                       "MAX_TESTD_LOG = 0\n"
                       "NETWORK_INTERFACE = 127.0.0.1\n"
                       "NETWORK_HOSTNAME = localhost\n"
                       "BIND_ALL_INTERFACES = false\n"
                       "USE_SHARED_PORT = false\n"
                       "TESTD_ADDRESS_FILE = " +
                       address_file + "\n";
  if (!host_has_ipv6_loopback()) config += "ENABLE_IPV6 = false\n";
  if (options.report) config += "TESTD_REPORT_FILE = " + dir_ / "reports" + "\n";
  for (const std::string& setting : options.settings) {
    const size_t eq = setting.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not a setting: " << setting;
      continue;
    }
    config += setting.substr(0, eq) + " = " + setting.substr(eq + 1) + "\n";
  }
  write_file(dir_ / "daemon.conf", config);
  if (options.report) {
    write_file(dir_ / "reports", "");
    report_fd_ = open((dir_ / "reports").c_str(), O_RDONLY | O_CLOEXEC);
  }

  // The daemon takes its configuration from QUARLO_CONFIG; the rest of the
  // test's environment (state root, Kerberos and NTLM files) goes with it.
  // It ends with the test's process, so a test that crashes leaves none behind.
  std::vector<std::string> environment = {"QUARLO_CONFIG=" + dir_ / "daemon.conf",
                                          "TESTD_DIES_WITH_PARENT=true"};
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> argv = {binary_dir() + "/tests/test_daemon", "-f", "-pidfile",
                                   pid_file()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  argv.insert(argv.begin(), options.launcher.begin(), options.launcher.end());
  bool started = false;
  {
    ScopedEnvironment scoped(environment);
    started = process_.start(argv, dir_ / "stderr");
  }
  if (!started || !options.wait_for_address) return;

  // Up once the address file is whole and the daemon's own start-up has run
  // (its last line in the log, where the log is the usual one): the core
  // writes the address file with its command sockets and again when it reads
  // its configuration, so a test that reads or replaces the file before the
  // second write would race it.
  const std::string usual_log = dir_ / "log/TestDaemonLog";
  PeerDeadline start_limit(options.start_timeout_ms);
  while (!start_limit.passed()) {
    const std::vector<std::string> lines = lines_of_file(this->address_file());
    if (lines.size() >= 3 && (access(usual_log.c_str(), F_OK) != 0 ||
                              log().find("test daemon: serving at") != std::string::npos)) {
      address_ = lines[0];
      version_ = lines[1];
      platform_ = lines[2];
      behind_shared_port_ = options.behind_shared_port;
      if (!behind_shared_port_) port_ = port_of(address_);
      return;
    }
    if (!process_.running()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ADD_FAILURE() << "the test daemon did not come up; its log:\n"
                << whole_file(dir_ / "log/TestDaemonLog") << "\nits standard error:\n"
                << whole_file(dir_ / "stderr");
  kill();
}

TestDaemon::~TestDaemon() {
  stop();
  // A failed test shows what the daemon logged, before the directory goes.
  if (::testing::Test::HasFailure() && ok()) {
    const std::string text = log();
    const size_t keep = 20000;
    std::printf("---- the test daemon's log%s ----\n%s\n---- end of the log ----\n",
                text.size() > keep ? " (its end)" : "",
                text.substr(text.size() > keep ? text.size() - keep : 0).c_str());
    const std::string sanitizer = errors();
    if (!sanitizer.empty()) std::printf("---- its standard error ----\n%s\n", sanitizer.c_str());
  }
  if (report_fd_ >= 0) close(report_fd_);
}

std::string TestDaemon::loopback_address() const {
  return "<127.0.0.1:" + std::to_string(port_) + ">";
}

std::string TestDaemon::read_report_line(int timeout_ms) {
  const auto end = steady_clock::now() + milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (report_fd_ < 0) return "";
    const ssize_t n = read(report_fd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::string TestDaemon::log() const { return whole_file(dir_ / "log/TestDaemonLog"); }

bool TestDaemon::log_has(const std::string& fragment, int timeout_ms) const {
  // Counted in the test's processes' own time: a loaded machine's waits
  // for a processor do not run the limit out.
  if (log().find(fragment) != std::string::npos) return true;
  if (timeout_ms <= 0) return false;
  PeerDeadline limit(timeout_ms);
  for (;;) {
    if (log().find(fragment) != std::string::npos) return true;
    if (limit.passed()) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string TestDaemon::errors() const { return whole_file(dir_ / "stderr"); }

int TestDaemon::open_descriptors() const {
  if (process_.pid() <= 0) return -1;
  DIR* dir = opendir(("/proc/" + std::to_string(process_.pid()) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int TestDaemon::wait_for_exit(int timeout_ms) {
  if (process_.pid() <= 0) return -1;
  PeerDeadline limit(timeout_ms);
  while (process_.running()) {
    if (limit.passed()) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  const int status = process_.wait_status().value_or(0);
  process_.forget();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int TestDaemon::stop() {
  if (process_.pid() <= 0) return -1;
  if (port_ > 0 && process_.running() && send_exit_command(port_)) {
    // wait_for_exit ends it by SIGKILL when it does not leave in time.
    const int status = wait_for_exit(30000);
    return status >= 0 ? status : 128 + SIGKILL;
  }
  kill();
  return 128 + SIGKILL;
}

void TestDaemon::kill() {
  if (process_.running()) ::kill(process_.pid(), SIGKILL);
  process_.stop();  // reaps it at once
}

}  // namespace quarlo_test
