/*
 * Drives suspend, continue and kill calls against real child processes, then looks up interpreters
 * for file extensions in a registry the tests fill themselves. A successful suspend leaves an
 * entry in the calling process, and one continue must remove it before the same pid can be
 * suspended anew. A child changes state in its own time, so thread counts and stop states are
 * polled rather than read once. Messages are checked through a LogCapture opened before the call
 * under test, and lookup failures through the last-error value as well.
 */
#include "quarlo_utils/process/process_control.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/child_process.h"
#include "tests/support/death_text.h"
#include "tests/support/held_children.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::HeldChildren;
using quarlo_test::LogCapture;
using quarlo_test::process_state;
using quarlo_test::TempDir;
using std::chrono::milliseconds;

// Tests the condition before the clock, so one that already holds succeeds however late the check
// comes. False means that ten seconds passed without it. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The listing's own result is not looked at, so callers judge by the size of the vector.
std::vector<uint32_t> threads_of(pid_t pid) {
  std::vector<uint32_t> tids;
  quarlo_platform::list_thread_ids(static_cast<uint32_t>(pid), tids);
  return tids;
}

// A held child running three threads: its main thread and two that sleep.
pid_t spawn_three_threads(HeldChildren& children) {
  const pid_t pid = children.spawn([] {
    // The threads capture nothing, so they may outlive this function once detached. The loop is
    // needed because pause() returns whenever a signal handler has run.
    for (int i = 0; i < 2; ++i) {
      std::thread([] {
        for (;;) pause();
      }).detach();
    }
  });
  // The child starts its threads while the parent is already running, so wait until all 1 + 2 are
  // listed. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(eventually([&] { return threads_of(pid).size() == 3; }));
  return pid;
}

// Reaping matters as much as the signal: until waitpid collects it, a killed child keeps its pid
// as a zombie. A failed ASSERT here ends only this helper, not the test that called it.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

// ---- suspend and continue ----------------------------------------------------

TEST(ProcessControl, SuspendStopsEveryThreadAndContinueRunsThemAgain) {
  HeldChildren children;
  const pid_t pid = spawn_three_threads(children);
  const std::vector<uint32_t> tids = threads_of(pid);
  ASSERT_EQ(tids.size(), 3u);

  ASSERT_TRUE(windows_suspend_process(pid));
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
  // The first pass found them running and suspended each; the last found
  // each at count 1 and suspended it once more.
  for (const uint32_t tid : tids)
    EXPECT_EQ(quarlo_platform::thread_suspend_count(pid, tid), 2u) << tid;

  // One continue takes each thread from count 2 to 0, so it undoes every suspension the passes
  // made and not just one per thread.
  ASSERT_TRUE(windows_continue_process(pid));
  EXPECT_TRUE(eventually([&] { return process_state(pid) != 'T'; }));
  for (const uint32_t tid : tids)
    EXPECT_EQ(quarlo_platform::thread_suspend_count(pid, tid), 0u) << tid;
  // Continued means no longer suspended: the pid may be suspended anew.
  EXPECT_FALSE(windows_continue_process(pid));
  EXPECT_TRUE(windows_suspend_process(pid));
  EXPECT_TRUE(windows_continue_process(pid));
}

TEST(ProcessControl, ThreadsStartedWhileSuspendingAreCaughtToo) {
  // A process that starts and ends threads without pause.
  HeldChildren children;
  const pid_t pid = children.spawn([] {
    std::thread([] {
      // Each short thread is joined before the next starts, so the process has two lasting threads
      // and at times a third whose id keeps changing.
      for (;;) std::thread([] {}).join();
    }).detach();
  });
  // Two are certain once the detached thread is up: the main thread and the one that loops. The
  // third may be missing at the moment of listing, hence no exact count.
  ASSERT_TRUE(eventually([&] { return threads_of(pid).size() >= 2; }));
  // Whether a thread starts in the middle of a suspend is a matter of timing, so the race is tried
  // twenty times. Each round ends with a continue because suspending a suspended pid is fatal.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(windows_suspend_process(pid));
    // Wait for the stop before listing, or the set of threads could still change between reading
    // the ids and asking for their counts.
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
    for (const uint32_t tid : threads_of(pid)) {
      EXPECT_GE(quarlo_platform::thread_suspend_count(pid, tid), 1u) << "thread " << tid << " runs";
    }
    ASSERT_TRUE(windows_continue_process(pid));
  }
}

TEST(ProcessControl, ContinuingAPidNeverSuspendedGivesFalse) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  EXPECT_FALSE(windows_continue_process(pid));
  EXPECT_NE(process_state(pid), 'T');
}

TEST(ProcessControlDeathTest, SuspendingTwiceIsAProgrammingError) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  // Both calls run in the process gtest forks for the statement, so the entry made by the first
  // suspend never appears in this process. The first must succeed for the second to reach the
  // assertion.
  EXPECT_EXIT(
      {
        windows_suspend_process(pid);
        windows_suspend_process(pid);
      },
      ::testing::ExitedWithCode(4), quarlo_test::regex_quoted("Assertion ERROR on (ret == -1)"));
}

TEST(ProcessControl, SuspendingAnExitedProcessGivesFalseAndLeavesNothing) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  // The child must be reaped and not just killed, so that no process with this pid is left to list
  // threads for.
  kill_and_reap(pid);
  LogCapture log;
  EXPECT_FALSE(windows_suspend_process(pid));
  EXPECT_TRUE(log.has_line_containing("windows_suspend_process failed: can't get threads for pid " +
                                      std::to_string(pid)));
  EXPECT_FALSE(windows_continue_process(pid)) << "no table entry left behind";
}

TEST(ProcessControl, AProcessThatCannotBeStoppedRunsOutOfPasses) {
  // Our own threads are never stopped (it would stop the caller for good).
  LogCapture log;
  EXPECT_FALSE(windows_suspend_process(getpid()));
  EXPECT_TRUE(log.has_line_containing("windows_suspend_process: SuspendThread error: 50"));
  EXPECT_TRUE(log.has_line_containing("windows_suspend_process failed: pid " +
                                      std::to_string(getpid()) +
                                      " still has running threads after 100 passes"));
  EXPECT_FALSE(windows_continue_process(getpid()));
}

// The entry made by the suspend outlives the process, so the continue still gives true. Threads
// that are gone by then must not be logged as errors.
TEST(ProcessControl, AProcessKilledWhileSuspendedIsContinuedWithoutComplaint) {
  HeldChildren children;
  const pid_t pid = spawn_three_threads(children);
  ASSERT_TRUE(windows_suspend_process(pid));
  kill_and_reap(pid);
  LogCapture log;
  EXPECT_TRUE(windows_continue_process(pid));
  EXPECT_EQ(log.count_containing("error"), 0);
}

// ---- hard and soft kill -----------------------------------------------------

TEST(ProcessControl, HardKillEndsTheProcess) {
  HeldChildren children;
  const pid_t pid = spawn_three_threads(children);
  EXPECT_TRUE(windows_hard_kill(pid));
  int status = 0;
  // Collecting the status also frees the pid. Only then does the second kill below find no process
  // to open.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  LogCapture log;
  EXPECT_FALSE(windows_hard_kill(pid));
  EXPECT_TRUE(log.has_line_containing("windows_hard_kill: OpenProcess error: 87"));
}

TEST(ProcessControl, HardKillEndsASuspendedProcess) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  ASSERT_TRUE(windows_suspend_process(pid));
  EXPECT_TRUE(windows_hard_kill(pid));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Killing does not clear the suspension: the entry is still there after the process is reaped,
  // and a continue removes it.
  EXPECT_TRUE(windows_continue_process(pid));
}

class SoftKill : public ::testing::Test {
 protected:
  // A stand-in soft-kill program that records its arguments, one a line,
  // and exits with the status given.
  std::string stand_in(const std::string& name, int status) {
    // With status 1 the script writes its arguments to the file "args" in dir and ends with "exit
    // 1". The redirection truncates that file, so it holds the arguments of the latest run only,
    // and a test can read it after each call.
    const std::string path = dir / name;
    quarlo_test::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir / "args" +
                                      "\"\nexit " + std::to_string(status) + "\n");
    // The script is run as a program, so it needs the execute bits.
    chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir;
};

TEST_F(SoftKill, RunsTheProgramWithThePidAndTellsItsAnswer) {
  struct Case {
    int status;
    bool result;
    const char* line;  // logged, or null for none
  };
  const Case cases[] = {
      {0, true, nullptr},
      {1, false, "windows_soft_kill: error code from quarlo_softkill: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    set_windows_soft_kill_program(
        stand_in("softkill" + std::to_string(c.status), c.status).c_str());
    LogCapture log;
    EXPECT_EQ(windows_soft_kill(4242), c.result);
    // The program gets two arguments, the pid in decimal and then "debug.txt", and gets them
    // whatever status it goes on to return.
    EXPECT_EQ(quarlo_test::read_file(dir / "args"), "4242\ndebug.txt\n");
    if (c.line) {
      EXPECT_TRUE(log.has_line_containing(c.line));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The first block needs a process in which no soft-kill program has been set, so it comes before
// the blocks that set one. Each failure has its own message: no program, one that cannot be
// started, and a command line that cannot be built.
TEST_F(SoftKill, RefusesWithoutAProgramAndReportsOneThatCannotRun) {
  {
    LogCapture log;
    EXPECT_FALSE(windows_soft_kill(4242));
    EXPECT_TRUE(log.has_line_containing("windows_soft_kill error: softkill binary not set"));
  }
  {
    set_windows_soft_kill_program((dir / "missing").c_str());
    LogCapture log;
    EXPECT_FALSE(windows_soft_kill(4242));
    EXPECT_TRUE(log.has_line_containing("windows_soft_kill: CreateProcess error: 2"));
  }
  {
    // A path whose command line cannot fit the program's 1,024 bytes.
    set_windows_soft_kill_program(("/" + std::string(1100, 'p')).c_str());
    LogCapture log;
    EXPECT_FALSE(windows_soft_kill(4242));
    EXPECT_TRUE(
        log.has_line_containing("windows:soft_kill: snprintf error: File name too long (36)"));
  }
  // A later program replaces the earlier one.
  set_windows_soft_kill_program(stand_in("good", 0).c_str());
  EXPECT_TRUE(windows_soft_kill(7));
  EXPECT_EQ(quarlo_test::read_file(dir / "args"), "7\ndebug.txt\n");
}

// ---- interpreters by extension ----------------------------------------------

class InterpreterLookup : public ::testing::Test {
 protected:
  // Builds the chain that the lookup follows: extension to type name, then type name and verb to a
  // command. QUARLO_STATE_ROOT has to point at the temporary directory before the first registry
  // write, so that the classes are stored there.
  void SetUp() override {
    setenv("QUARLO_STATE_ROOT", state.path().c_str(), 1);
    // The blank in the name is deliberate: only the quotes around it in the Open command keep the
    // path in one piece.
    python = programs / "py thon3";
    editor = programs / "editor";
    quarlo_test::write_file(python, "#!/bin/sh\n");
    quarlo_test::write_file(editor, "#!/bin/sh\n");
    write_class(".py", "Python.File");
    write_class("Python.File\\Shell\\Open\\Command", "\"" + python + "\" \"%1\" %*");
    // Leading blanks, no quotes and a tab as separator: the lookup must still give the bare editor
    // path and "%1" as the arguments.
    write_class("Python.File\\Shell\\Edit\\Command", "  " + editor + "\t%1");
    write_class(".sh", "ShellScript");  // a type without a handler
    write_class(".pl", "Perl.File");
    // The command is well formed but names a file that is never created, which separates a missing
    // program from a missing handler.
    write_class("Perl.File\\Shell\\Open\\Command", "\"" + programs / "missing/perl" + "\" %1");
    write_class(".bat", "Batch.File");
    // A command without arguments, for which the lookup gives an empty string.
    write_class("Batch.File\\Shell\\Open\\Command", editor);
  }
  void TearDown() override { unsetenv("QUARLO_STATE_ROOT"); }

  // A failed ASSERT returns from this helper only, so SetUp carries on with the next class.
  static void write_class(const std::string& subkey, const std::string& value) {
    quarlo_platform::RegistryKey key;
    ASSERT_EQ(quarlo_platform::registry_open_key(quarlo_platform::RegistryRoot::classes_root,
                                                 subkey.c_str(), true, &key),
              quarlo_platform::REGISTRY_OK);
    ASSERT_EQ(quarlo_platform::registry_write_string(key, nullptr, value.c_str()),
              quarlo_platform::REGISTRY_OK);
  }

  TempDir state;
  TempDir programs;
  std::string python;
  std::string editor;
};

TEST_F(InterpreterLookup, FindsTheProgramThroughTheFileTypeAndVerb) {
  struct Case {
    const char* extension;
    const char* verb;  // OPEN_VERB_FOR_<EXT>_FILES, "" for unset
    int result;
    std::string executable;
    std::string arguments;
    uint32_t last_error;
    std::string line;  // logged on failure
  };
  const Case cases[] = {
      {".py", "", 1, python, "\"%1\" %*", 0, ""},
      {".py", "Edit", 1, editor, "%1", 0, ""},
      {".bat", "", 1, editor, "", 0, ""},
      {".txt", "", 0, "", "", 2,
       "GetExecutableAndArgumentsByExtention: failed to find extension *.txt in the registry "
       "(last-error = 2)."},
      {".sh", "", 0, "", "", 2,
       "GetExecutableAndArgumentsByExtention: failed to find a suitable handler for files with "
       "extension '*.sh'. (last-error = 2)"},
      {".py", "Print", 0, "", "", 2,
       "GetExecutableAndArgumentsByExtention: failed to find a suitable handler for files with "
       "extension '*.py'. (last-error = 2)"},
      {".pl", "", 0, "", "", 2,
       "GetExecutableAndArgumentsByExtention: failed to locate the executable, " +
           programs / "missing/perl" + ", to handle files with extension '*.pl'. (last-error = 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " verb " + c.verb);
    // Set for every row, with "" too, so that the verb of one row does not carry over to the next.
    // Only .py rows name a verb, so this one knob is enough.
    insert_config_knob("OPEN_VERB_FOR_PY_FILES", c.verb);
    // Both outputs start out filled to show that a failed lookup empties them and does not leave
    // old text behind.
    std::string executable = "stale";
    std::string arguments = "stale";
    LogCapture log;
    EXPECT_EQ(GetExecutableAndArgumentsByExtention(c.extension, executable, &arguments), c.result);
    EXPECT_EQ(executable, c.executable);
    EXPECT_EQ(arguments, c.arguments);
    // Success must leave 0 here, even when the row before it failed with 2.
    EXPECT_EQ(quarlo_platform::last_error(), c.last_error);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has_line_containing(c.line)) << c.line;
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  // The arguments may be left out.
  insert_config_knob("OPEN_VERB_FOR_PY_FILES", "");
  std::string executable;
  EXPECT_EQ(GetExecutableAndArgumentsByExtention(".py", executable, nullptr), 1);
  EXPECT_EQ(executable, python);
}

}  // namespace
