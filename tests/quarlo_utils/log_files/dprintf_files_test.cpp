#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_utils/files/locks/lock_mutex.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_test_helpers.h"

namespace dprintf_files_test {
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
  unlink((dir / "locks/log.lock").c_str());
  dprintf(D_ALWAYS, "two\n");
  EXPECT_EQ(access((dir / "locks/log.lock").c_str(), F_OK), 0);
  EXPECT_EQ(lines_of(read_file(dir / "log")).size(), 2u);
}

TEST(LogFiles, LockPathNulLocksNothing) {
  quarlo_test::TempDir dir;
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
  EXPECT_EQ(fclose_wrapper(fdopen(dup(fds.begin()->first), "a"), 0), 0);
}

TEST(LogFiles, RotationCanBeTurnedOff) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir / "log";
  row.categories = 3;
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
    EXPECT_NE(
        read_file(dir / "dprintf_failure.TOOL").find("Can't open \"" + dir / "log.lock" + "\""),
        std::string::npos);
    EXPECT_EQ(access((dir / "elsewhere").c_str(), F_OK) == 0, target_exists);
  }
}

}  // namespace

// ---- several processes on one log ----------------------------------------------

namespace {

enum class SharedLock { KeepOpen, LockFile, Mutex };

struct SharedCase {
  int writers;
  SharedLock lock;
};

std::string shared_case_name(const testing::TestParamInfo<SharedCase>& info) {
  const char* lock = info.param.lock == SharedLock::KeepOpen   ? "KeepOpenNoLock"
                     : info.param.lock == SharedLock::LockFile ? "LockFile"
                                                               : "NamedMutex";
  return std::to_string(info.param.writers) + "Writers" + lock;
}

// The main log "log" of TOOL in dir, shared by every process forked after
// this call.
void configure_shared_log(const quarlo_test::TempDir& dir, SharedLock lock, const char* max_log,
                          const char* max_num) {
  setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "log").c_str());
  insert_config_knob("MAX_TOOL_LOG", max_log);
  insert_config_knob("MAX_NUM_TOOL_LOG", max_num);
  insert_config_knob("TOOL_DEBUG", "");
  if (lock != SharedLock::KeepOpen) {
    insert_config_knob("TOOL_LOCK", (dir / "lock").c_str());
    insert_config_knob("FILE_LOCK_VIA_MUTEX", lock == SharedLock::Mutex ? "true" : "false");
  }
  dprintf_setup_from_params("TOOL", nullptr, 0);
}

// The writers' lines in each file of the log: file name -> line -> count.
std::map<std::string, std::map<std::string, int>> writer_lines(const quarlo_test::TempDir& dir) {
  std::map<std::string, std::map<std::string, int>> files;
  for (const std::string& name : quarlo_test::list_dir(dir.path())) {
    if (name.rfind("log", 0) != 0 || name == "lock") continue;
    for (const std::string& line : lines_of(read_file(dir / name))) {
      const size_t at = line.find("writer ");
      if (at != std::string::npos) ++files[name][line.substr(at)];
    }
  }
  return files;
}

// Sleeps until a little after the next whole multiple of period seconds.
void sleep_into_next_period(int64_t period) {
  const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
  const int64_t next = (now.seconds / period + 1) * period;
  const int64_t wait_us = (next - now.seconds) * 1000000 - now.microseconds + 150000;
  std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
}

// The period the log's own clock is in now.
int64_t current_period(int64_t period) { return static_cast<int64_t>(time(nullptr)) / period; }

class SharedLogByTime : public testing::TestWithParam<SharedCase> {};

// Every writer logs once in one period and once in the next. The first
// line after the boundary rotates the log once: the rotated file holds the
// whole first period, the new log the whole second. A round in which the
// writers of one step did not all write within its period (a machine so
// loaded that a step outlasts four seconds) shows nothing about rotation
// and is run again with a period twice as long.
TEST_P(SharedLogByTime, OneRotationPerPeriodWhateverProcessComesFirst) {
  const SharedCase c = GetParam();
  constexpr int rounds = 4;
  for (int round = 1; round <= rounds; ++round) {
    const int64_t period = int64_t{4} << (round - 1);
    quarlo_test::TempDir dir;
    sleep_into_next_period(period);
    const int64_t first = current_period(period);
    configure_shared_log(dir, c.lock, (std::to_string(period) + " S").c_str(), "1");
    quarlo_test::StepWriters writers(c.writers, [](int writer, int step) {
      dprintf(D_ALWAYS, "writer %d period %d\n", writer, step);
    });
    for (int w = 0; w < c.writers; ++w) ASSERT_TRUE(writers.run(w, 1));
    const bool first_in_time = current_period(period) == first;
    sleep_into_next_period(period);
    for (int w = 0; w < c.writers; ++w) ASSERT_TRUE(writers.run(w, 2));
    const bool second_in_time = current_period(period) == first + 1;
    EXPECT_TRUE(writers.finish());
    if (!(first_in_time && second_in_time) && round < rounds) continue;
    ASSERT_TRUE(first_in_time && second_in_time)
        << "the writers' steps outlasted their periods in every round";

    std::map<std::string, std::map<std::string, int>> expected;
    for (int w = 0; w < c.writers; ++w) {
      expected["log.old"]["writer " + std::to_string(w) + " period 1"] = 1;
      expected["log"]["writer " + std::to_string(w) + " period 2"] = 1;
    }
    EXPECT_EQ(writer_lines(dir), expected);
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SharedLogByTime,
    testing::Values(SharedCase{2, SharedLock::KeepOpen}, SharedCase{2, SharedLock::LockFile},
                    SharedCase{2, SharedLock::Mutex}, SharedCase{4, SharedLock::KeepOpen},
                    SharedCase{4, SharedLock::LockFile}, SharedCase{4, SharedLock::Mutex}),
    shared_case_name);

class SharedLogBySize : public testing::TestWithParam<SharedCase> {};

// Writers log at once into a log that rotates every 2 KiB and keeps every
// rotated file: each line is in exactly one file, once, and whole.
TEST_P(SharedLogBySize, EveryLineExactlyOnceAcrossTheRotatedFiles) {
  const SharedCase c = GetParam();
  quarlo_test::TempDir dir;
  configure_shared_log(dir, c.lock, "2 K", "100000");
  constexpr int lines = 200;
  quarlo_test::run_writers(c.writers, lines);

  std::map<std::string, int> seen;
  for (const auto& [file, counts] : writer_lines(dir)) {
    for (const auto& [line, count] : counts) seen[line] += count;
  }
  for (int w = 0; w < c.writers; ++w) {
    for (int i = 0; i < lines; ++i) {
      const std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i);
      EXPECT_EQ(seen[line], 1) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(c.writers * lines));
  EXPECT_GE(writer_lines(dir).size(), 4u);  // it did rotate
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SharedLogBySize,
    testing::Values(SharedCase{2, SharedLock::KeepOpen}, SharedCase{2, SharedLock::LockFile},
                    SharedCase{2, SharedLock::Mutex}, SharedCase{4, SharedLock::KeepOpen},
                    SharedCase{4, SharedLock::LockFile}, SharedCase{4, SharedLock::Mutex}),
    shared_case_name);

// One writer whose log another process rotated goes on in the new file.
TEST(LogFiles, KeptOpenLogFollowsTheFileThePathNames) {
  quarlo_test::TempDir dir;
  insert_config_knob("TOOL_LOG", (dir / "log").c_str());
  insert_config_knob("TOOL_DEBUG", "");
  dprintf_setup_from_params("TOOL", nullptr, 0);  // no lock path: keep open
  dprintf(D_ALWAYS, "writer before\n");
  ASSERT_EQ(rename((dir / "log").c_str(), (dir / "log.moved").c_str()), 0);
  dprintf(D_ALWAYS, "writer after\n");
  EXPECT_EQ(writer_lines(dir)["log"], (std::map<std::string, int>{{"writer after", 1}}));
  EXPECT_EQ(writer_lines(dir)["log.moved"], (std::map<std::string, int>{{"writer before", 1}}));
}

}  // namespace

// ---- a second account on the same host -------------------------------------------

namespace {

// Becomes the given account for good (group first); false when not allowed.
bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// Another account takes every mutex a daemon's log lock could use, and
// makes its files private, before the daemon logs its first line. The
// daemon's named mutexes live in a state root of its own, which no one else
// can write to: it logs as if nobody had been there.
TEST(LogFilesSecondAccount, MutexesSquattedByAnotherAccountDoNotStopTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two other accounts";
  constexpr uid_t daemon_uid = 1;        // the daemon's own account
  constexpr uid_t squatter_uid = 65534;  // nobody
  quarlo_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // a shared temporary directory
  const std::string logs = dir / "daemon";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(chown(logs.c_str(), daemon_uid, daemon_uid), 0);
  // Both accounts use the defaults: no state root named for them.
  unsetenv("QUARLO_STATE_ROOT");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string lock_path = logs + "/ToolLog.lock";

  const int squat = quarlo_test::run_in_child([&] {
    if (!become(squatter_uid)) return 10;
    auto mutex = quarlo_platform::NamedMutex::open(lock_mutex_name(lock_path));
    if (!mutex) return 11;
    // Private files of the squatter's, wherever the mutexes are kept.
    const std::string mutexes = quarlo_platform::named_mutex_directory();
    for (const std::string& name : quarlo_test::list_dir(mutexes)) {
      chmod((mutexes + "/" + name).c_str(), 0600);
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(squat));
  ASSERT_EQ(WEXITSTATUS(squat), 0);

  const int daemon = quarlo_test::run_in_child([&] {
    if (!become(daemon_uid)) return 10;
    insert_config_knob("LOG", logs.c_str());
    insert_config_knob("TOOL_LOG", (logs + "/ToolLog").c_str());
    insert_config_knob("TOOL_LOCK", lock_path.c_str());
    insert_config_knob("FILE_LOCK_VIA_MUTEX", "true");
    dprintf_setup_from_params("TOOL", nullptr, 0);
    dprintf(D_ALWAYS, "writer daemon line\n");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(daemon));
  EXPECT_EQ(WEXITSTATUS(daemon), 0) << read_file(logs + "/dprintf_failure.TOOL");
  EXPECT_NE(read_file(logs + "/ToolLog").find("writer daemon line\n"), std::string::npos);
}

// A mutex file that belongs to another account is refused, and the fatal
// report says which file and whose it is.
TEST(LogFilesSecondAccountDeathTest, ForeignMutexFileIsNamedInTheReport) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another account";
  quarlo_test::TempDir dir;
  setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
  const std::string lock_path = dir / "ToolLog.lock";
  const std::string mutexes = quarlo_platform::named_mutex_directory();
  ASSERT_FALSE(mutexes.empty());
  ASSERT_NE(quarlo_platform::NamedMutex::open(lock_mutex_name(lock_path)), nullptr);
  const std::vector<std::string> files = quarlo_test::list_dir(mutexes);
  ASSERT_EQ(files.size(), 1u);
  const std::string planted = mutexes + "/" + files[0];
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "ToolLog").c_str());
  insert_config_knob("TOOL_LOCK", lock_path.c_str());
  insert_config_knob("FILE_LOCK_VIA_MUTEX", "true");
  // The death test's own process has no handle on the mutex yet.
  EXPECT_EXIT(dprintf_setup_from_params("TOOL", nullptr, 0), testing::ExitedWithCode(44), "");
  const std::string report = read_file(dir / "dprintf_failure.TOOL");
  EXPECT_NE(report.find("Can't get exclusive lock on \"" + lock_path + "\""), std::string::npos)
      << report;
  EXPECT_NE(
      report.find("Refusing mutex file \"" + planted + "\": it belongs to nobody (uid 65534)"),
      std::string::npos)
      << report;
}

}  // namespace
}  // namespace dprintf_files_test
