// The files a running daemon writes for others to read, on a disk that is
// really full: a tiny tmpfs mounted in the test's own mount namespace. A
// write that fails, at start or at a reconfiguration, keeps the file that was
// there (a pid that `kill "$(cat FILE)"` still finds) and says the host's
// reason in the log and, the daemon being in the foreground, on standard
// error.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/admin_command_clients.h"
#include "tests/support/files_test_support.h"
#include "tests/support/test_accounts.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_file_writes_test {
namespace {

using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Fills the file system under folder until a write finds no room.
void fill(const std::string& folder) {
  const int fd = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

struct FileCase {
  const char* what;
  const char* file;    // "pid" or "address": the one placed on the small disk
  bool full_at_start;  // else it fills before a SIGHUP
};

TEST(DaemonFileWrites, AFailedWriteKeepsTheOldFileAndSaysTheReason) {
  std::string why_not;
  // The accounts' namespace: mounts made here stay in this process.
  if (!quarlo_test::TestAccounts::enter(&why_not)) GTEST_SKIP() << why_not;
  const FileCase cases[] = {
      {"the pid file at start", "pid", true},
      {"the pid file rewritten at a reconfiguration", "pid", false},
      {"the address file at start", "address", true},
      {"the address file rewritten at a reconfiguration", "address", false},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir small;
    ASSERT_EQ(0, ::mount("quarlo-small", small.path().c_str(), "tmpfs", 0, "size=64k")) << errno;
    const bool pid = std::string(c.file) == "pid";
    const std::string path = small / (pid ? "daemon.pid" : "address");
    TestDaemonOptions options = quarlo_test::admin_daemon_options();
    options.wait_for_address = false;
    options.report = false;
    if (pid) {
      options.arguments = {"-pidfile", path};
    } else {
      options.settings.push_back("TESTD_ADDRESS_FILE=" + path);
    }
    if (c.full_at_start) fill(small.path());
    {
      TestDaemon daemon(options);
      ASSERT_TRUE(daemon.log_has("test daemon: serving at", 60000)) << daemon.log();
      const std::string reason = " (No space left on device)";
      std::string line = std::string("DaemonCore: ERROR: Can't write ") +
                         (pid ? "pid file " : "address file ") + path + reason;
      std::string before;
      if (c.full_at_start) {
        if (pid) line += "; running without a pid file";
      } else {
        before = quarlo_test::read_file(path);
        ASSERT_FALSE(before.empty());
        fill(small.path());
        ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
      }
      EXPECT_TRUE(daemon.log_has(line, 60000)) << daemon.log();
      EXPECT_NE(daemon.errors().find(line + "\n"), std::string::npos) << daemon.errors();
      // The old file, whole, or none at all; never an empty or cut one.
      if (c.full_at_start) {
        EXPECT_FALSE(exists(path));
      } else {
        EXPECT_EQ(before, quarlo_test::read_file(path));
        if (pid) {
          EXPECT_EQ(std::to_string(daemon.pid()) + "\n", before);
        }
      }
      EXPECT_FALSE(exists(path + ".new"));
      EXPECT_TRUE(daemon.running());
      // A graceful stop removes what the daemon wrote, and nothing else.
      ASSERT_EQ(0, ::kill(daemon.pid(), SIGTERM));
      EXPECT_EQ(0, daemon.wait_for_exit(30000));
    }
    EXPECT_FALSE(exists(path));
    ASSERT_EQ(0, ::umount(small.path().c_str())) << errno;
  }
}

}  // namespace
}  // namespace daemon_file_writes_test
