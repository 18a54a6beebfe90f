/*
 * Exercises the debug log against real files in a temporary directory and then looks at what is
 * left on disk. Some tests insert configuration knobs and let dprintf_setup_from_params build the
 * outputs, so the knobs must be in place before that call; others hand a DebugOutputConfig row
 * straight to dprintf_install_outputs. The cases cover the lock file, the stream that is kept
 * open, rotation, and lines logged while the outputs are still being installed. Failures that end
 * the process are run as death tests, which check the exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_test_helpers.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/config/param_lookup.h"

namespace {

using namespace quarlo;
using quarlo_test::lines_of;
using quarlo_test::read_file;

void daemon_log(const quarlo_test::TempDir& dir, const std::string& lock) {
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "log").c_str());
  insert_config_knob("TOOL_LOCK", lock.c_str());
  insert_config_knob("FILE_LOCK_VIA_MUTEX", "false");
  dprintf_setup_from_params("TOOL", nullptr, 0);
}

TEST(LogFiles, DeletedLockFileIsMadeAgain) {
  quarlo_test::TempDir dir;
  daemon_log(dir, dir / "locks/log.lock");  // its directory is made too
  dprintf(D_ALWAYS, "one\n");
  ASSERT_EQ(access((dir / "locks/log.lock").c_str(), F_OK), 0);
  // With the file gone between the two writes, the check below passes only if the second dprintf
  // made it again.
  unlink((dir / "locks/log.lock").c_str());
  dprintf(D_ALWAYS, "two\n");
  EXPECT_EQ(access((dir / "locks/log.lock").c_str(), F_OK), 0);
  EXPECT_EQ(lines_of(read_file(dir / "log")).size(), 2u);
}

TEST(LogFiles, LockPathNulLocksNothing) {
  quarlo_test::TempDir dir;
  // The lock path "nul" is relative, so a file made from it by mistake would land here and show up
  // in the listing below.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  daemon_log(dir, "nul");
  dprintf(D_ALWAYS, "unlocked\n");
  EXPECT_NE(read_file(dir / "log").find("unlocked\n"), std::string::npos);
  EXPECT_EQ(quarlo_test::list_dir(dir.path()), std::vector<std::string>{"log"});
  EXPECT_EQ(dprintf_lock_wait_ratio(), 0.0);
}

TEST(LogFiles, KeepOpenHoldsTheStreamUntilRotation) {
  quarlo_test::TempDir dir;
  insert_config_knob("TOOL_LOG", (dir / "log").c_str());
  dprintf_setup_from_params("TOOL", nullptr, 0);  // no lock path: keep open
  dprintf(D_ALWAYS, "first\n");
  std::map<int, bool> fds;
  EXPECT_TRUE(dprintf_collect_log_fds(fds));
  EXPECT_EQ(fds.size(), 1u);
  // The duplicate descriptor belongs to the new stream, so closing that leaves the log's own
  // descriptor open.
  EXPECT_EQ(fclose_wrapper(fdopen(dup(fds.begin()->first), "a"), 0), 0);
}

TEST(LogFiles, RotationCanBeTurnedOff) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir / "log";
  row.categories = 3;
  // Five lines of at least 7 characters make 35 or more, well past 10, so only the switch below
  // keeps a second file from appearing.
  row.max_log = 10;
  row.max_num = 1;
  dprintf_install_outputs(&row, 1);
  EXPECT_TRUE(dprintf_set_rotation_enabled(false));
  for (int i = 0; i < 5; ++i) dprintf(D_ALWAYS, "line %d\n", i);
  EXPECT_EQ(quarlo_test::list_dir(dir.path()), std::vector<std::string>{"log"});
  EXPECT_EQ(lines_of(read_file(dir / "log")).size(), 5u);
}

TEST(LogCore, LinesQueuedFromManyThreadsDuringSetUpAppearOnce) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir / "log";
  row.categories = 3;
  // Without headers each line is just its thread and number, unique among the 6 * 300 = 1800, so a
  // repeated line means a message written twice.
  row.header_flags = D_NOHEADER;
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  constexpr int threads = 6;
  constexpr int per_thread = 300;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &go] {
      while (!go.load()) {
      }
      for (int i = 0; i < per_thread; ++i) dprintf(D_ALWAYS, "thread %d line %d\n", t, i);
    });
  }
  go = true;
  dprintf_install_outputs(&row, 1);  // while the threads are logging
  for (std::thread& th : pool) th.join();
  std::set<std::string> seen;
  for (const std::string& line : lines_of(read_file(dir / "log"))) {
    EXPECT_TRUE(seen.insert(line).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}

TEST(LogFilesDeathTest, CloseWithNegativeRetriesIsAProgrammingError) {
  EXPECT_EXIT(fclose_wrapper(stdout, -1), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(maxRetries >= 0\\)");
}

}  // namespace

namespace {

TEST(LogFilesDeathTest, LockFileIsNeverOpenedThroughALink) {
  // A link to nothing, and a link to a file that would open without fuss.
  for (const bool target_exists : {false, true}) {
    quarlo_test::TempDir dir;
    if (target_exists) close(creat((dir / "elsewhere").c_str(), 0644));
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "log.lock").c_str()), 0);
    // Installing the log already takes the lock once.
    EXPECT_EXIT(daemon_log(dir, dir / "log.lock"), testing::ExitedWithCode(44), "");
    // The exit happens in the death test's child process, but the failure file it leaves in the
    // LOG directory can be read here.
    EXPECT_NE(
        read_file(dir / "dprintf_failure.TOOL").find("Can't open \"" + dir / "log.lock" + "\""),
        std::string::npos);
    // A dangling link must not have had its target created by the attempt.
    EXPECT_EQ(access((dir / "elsewhere").c_str(), F_OK) == 0, target_exists);
  }
}

}  // namespace
