// The files a daemon writes for others (its pid and address files) are its
// own only while they are the ones it wrote: a second daemon given a live
// daemon's address file refuses to start, a stop leaves a file another
// daemon took over, and a file that cannot be read or removed says the
// system's reason. Each row runs the real test daemon.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/local_servers.h"
#include "tests/support/program_for_account.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_own_files_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// Waits, bounded, until `ready` holds.
bool wait_until(const std::function<bool()>& ready, int timeout_ms = 60000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

std::string text_if_any(const std::string& path) {
  return quarlo_test::file_exists(path) ? quarlo_test::read_file(path) : "";
}

// A second daemon on one of the first one's files, which the test took
// from the first before the second started: removed (the second writes a
// new file at the name) or written over in place (the same file, other
// bytes).
TEST(DaemonOwnFiles, AStopRemovesOnlyTheFileThisDaemonStillOwns) {
  enum class Taken { PidFile, AddressFile, PidFileWrittenOver };
  const struct {
    const char* what;
    Taken taken;
  } rows[] = {
      {"the pid file, removed and written by a second daemon", Taken::PidFile},
      {"the address file, removed and written by a second daemon", Taken::AddressFile},
      {"the pid file, written over in place", Taken::PidFileWrittenOver},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TestDaemon first;
    ASSERT_TRUE(first.ok());
    const bool pid_file = row.taken != Taken::AddressFile;
    const std::string path = pid_file ? first.pid_file() : first.address_file();
    std::unique_ptr<TestDaemon> second;
    std::string others;  // what the file holds once taken
    if (row.taken == Taken::PidFileWrittenOver) {
      others = "1\n";
      quarlo_test::write_file(path, others);
    } else {
      ASSERT_EQ(0, unlink(path.c_str()));
      TestDaemonOptions options;
      options.wait_for_address = false;
      if (pid_file) options.arguments = {"-pidfile", path};
      if (!pid_file) options.settings = {"TESTD_ADDRESS_FILE=" + path};
      second = std::make_unique<TestDaemon>(options);
      const std::string own = pid_file ? std::to_string(second->pid()) + "\n" : "<127.0.0.1:";
      ASSERT_TRUE(wait_until([&] { return text_if_any(path).rfind(own, 0) == 0; }))
          << second->errors();
      ASSERT_TRUE(wait_until([&] { return second->log_has("test daemon: serving at"); }));
      others = quarlo_test::read_file(path);
    }

    EXPECT_EQ(0, first.stop());
    EXPECT_EQ(others, text_if_any(path));
    EXPECT_TRUE(first.log_has((pid_file ? "DaemonCore: pid file " : "DaemonCore: address file ") +
                              path +
                              " is no longer the one this daemon wrote; it is left in place"))
        << first.log();
    // The file the first wrote and still owned goes.
    EXPECT_FALSE(quarlo_test::file_exists(pid_file ? first.address_file() : first.pid_file()));
    if (second) {
      ASSERT_TRUE(second->running());
      ASSERT_EQ(0, kill(second->pid(), SIGTERM));
      EXPECT_EQ(0, second->wait_for_exit(60000));
      EXPECT_FALSE(quarlo_test::file_exists(path)) << "the second's own file stays";
    }
  }
}

// A second daemon given the address file of a running one refuses to
// start, as it does for a held pid file: it would send the first one's
// clients to itself, and the first one's stop would remove its address.
TEST(DaemonOwnFiles, ASecondDaemonOnALiveAddressFileRefusesToStart) {
  TestDaemon first;
  ASSERT_TRUE(first.ok());
  const std::string address = quarlo_test::read_file(first.address_file());

  TestDaemonOptions options;
  options.wait_for_address = false;
  options.settings = {"TESTD_ADDRESS_FILE=" + first.address_file()};
  TestDaemon second(options);
  EXPECT_EQ(1, second.wait_for_exit(60000)) << second.log();
  const std::string refusal = "DaemonCore: ERROR: address file " + first.address_file() +
                              " is held by another running daemon; not starting a second one.\n";
  EXPECT_NE(std::string::npos, second.errors().find(refusal)) << second.errors();
  EXPECT_TRUE(second.log_has(refusal.substr(0, refusal.size() - 1))) << second.log();
  EXPECT_EQ(address, quarlo_test::read_file(first.address_file()));
  EXPECT_FALSE(quarlo_test::file_exists(second.pid_file())) << "the refused start's own pid file";
  EXPECT_TRUE(first.running());

  // A running daemon reconfigured onto the same file (as its super-user
  // address file, which it could not write at its start) runs on, and
  // leaves the file to its holder.
  TestDaemonOptions runs_on;
  runs_on.settings = {"TESTD_SUPER_ADDRESS_FILE=$(LOG)/missing/super"};
  TestDaemon runner(runs_on);
  ASSERT_TRUE(runner.ok());
  ASSERT_TRUE(runner.log_has("Can't open address file ")) << runner.log();
  quarlo_test::write_file(runner.config_file(),
                          quarlo_test::read_file(runner.config_file()) +
                              "TESTD_SUPER_ADDRESS_FILE = " + first.address_file() + "\n");
  ASSERT_EQ(0, kill(runner.pid(), SIGHUP));
  EXPECT_TRUE(runner.log_has("DaemonCore: ERROR: address file " + first.address_file() +
                                 " is held by another running daemon; it is left as it is",
                             60000))
      << runner.log();
  EXPECT_TRUE(runner.log_has("test daemon: dc_main_config", 60000));
  EXPECT_EQ(0, runner.stop());
  EXPECT_EQ(address, quarlo_test::read_file(first.address_file()));

  EXPECT_EQ(0, first.stop());
  EXPECT_FALSE(quarlo_test::file_exists(first.address_file()));
}

// A folder whose entries cannot change (the immutable attribute), until
// the object goes; unusable() when the file system has no such attribute.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int flags = flags_ | FS_IMMUTABLE_FL;
    set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    if (set_) ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool usable() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

// The daemon's files at stop, in a folder where nothing can be removed:
// each line names the file and the system's reason, in the log and, for a
// daemon in the foreground, on standard error.
TEST(DaemonOwnFiles, AFileThatCannotBeRemovedSaysTheSystemsReason) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  ImmutableFolder frozen(daemon.dir().path());
  if (!frozen.usable()) GTEST_SKIP() << "the file system has no immutable folders";
  EXPECT_EQ(0, daemon.stop());
  for (const std::string& line : {"DaemonCore: ERROR: Can't delete pid file " + daemon.pid_file() +
                                      " (Operation not permitted)",
                                  "DaemonCore: ERROR: Can't delete address file " +
                                      daemon.address_file() + " (Operation not permitted)"}) {
    EXPECT_TRUE(daemon.log_has(line)) << daemon.log();
    EXPECT_NE(std::string::npos, daemon.errors().find(line + "\n")) << daemon.errors();
  }
}

// A configuration the daemon's account may not read: the system's reason
// after the file's name. Run as nobody: root reads any file.
TEST(DaemonOwnFiles, AnUnreadableConfigurationSaysTheSystemsReason) {
  constexpr uint32_t kNobody = 65534;
  quarlo_test::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string config = dir.file("daemon.conf");
  quarlo_test::write_file(config, "LOG = " + dir.path() + "\n");
  ASSERT_EQ(0, chmod(config.c_str(), 0600));
  const quarlo_test::ProgramForAccount daemon(quarlo_test::binary_dir() + "/tests/test_daemon");
  ASSERT_FALSE(daemon.path().empty());
  if (!quarlo_test::account_can_access(kNobody, kNobody, daemon.path(), X_OK) ||
      !quarlo_test::account_can_access(kNobody, kNobody, dir.path(), X_OK)) {
    GTEST_SKIP() << "nobody cannot reach the daemon's copy or its folder (TMPDIR?)";
  }
  quarlo_test::RunOptions options;
  options.set_env = {"QUARLO_CONFIG=" + config};
  options.timeout_seconds = 60;
  const quarlo_test::RunResult run = quarlo_test::run_program(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", daemon.path(), "-f"},
      options);
  EXPECT_EQ(1, run.exit_status) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("ERROR: Can't read global config source " + config +
                                            " (Permission denied)\n"))
      << run.err;
}

}  // namespace
}  // namespace daemon_own_files_test
