// Suspend counts over whole-process stops, and termination, on real
// children (threads of this process: tests/threads).
#include "quarlo_platform/processes/process_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/process_table.h"
#include "tests/support/child_process.h"
#include "tests/support/held_children.h"

namespace quarlo_platform {
namespace {

using quarlo_test::HeldChildren;
using quarlo_test::process_state;

// Waits up to ten seconds for the process to show the state letter.
bool reaches_state(pid_t pid, char state) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_state(pid) != state) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits up to ten seconds for the process to leave the stopped state.
bool runs_again(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_state(pid) == 'T') {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(ThreadSuspension, FirstCountStopsTheProcessAndTheLastReturnContinuesIt) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  ASSERT_GT(pid, 0);
  const int handle = open_thread_handle(pid);
  ASSERT_GE(handle, 0);

  EXPECT_EQ(suspend_thread(handle), 0);
  EXPECT_TRUE(reaches_state(pid, 'T'));
  EXPECT_EQ(suspend_thread(handle), 1);
  EXPECT_EQ(thread_suspend_count(pid, pid), 2u);

  EXPECT_EQ(resume_thread(handle), 2);
  EXPECT_EQ(process_state(pid), 'T') << "one suspension is still held";
  EXPECT_EQ(resume_thread(handle), 1);
  EXPECT_TRUE(runs_again(pid));
  EXPECT_EQ(thread_suspend_count(pid, pid), 0u);

  // Not suspended: 0, and nothing changes.
  EXPECT_EQ(resume_thread(handle), 0);
  EXPECT_EQ(last_error(), kErrorSuccess);
  EXPECT_EQ(close_thread_handle(handle), 0);
}

TEST(ThreadSuspension, RefusalsSayWhy) {
  // A handle that names no thread.
  EXPECT_EQ(suspend_thread(-1), -1);
  EXPECT_EQ(last_error(), kErrorInvalidHandle);
  const int not_a_thread = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(not_a_thread, 0);
  EXPECT_EQ(resume_thread(not_a_thread), -1);
  EXPECT_EQ(last_error(), kErrorInvalidHandle);
  close(not_a_thread);

  // A thread that has ended, its id perhaps given to another by now.
  HeldChildren children;
  const pid_t pid = children.spawn();
  const int handle = open_thread_handle(pid);
  ASSERT_GE(handle, 0);
  kill_and_reap(pid);
  EXPECT_EQ(suspend_thread(handle), -1);
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
  EXPECT_EQ(resume_thread(handle), -1);
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
  EXPECT_EQ(thread_suspend_count(pid, pid), 0u);
  close_thread_handle(handle);
}

TEST(ThreadSuspension, AProcessThatDiesWhileStoppedGivesItsCountsBack) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  const int handle = open_thread_handle(pid);
  ASSERT_GE(handle, 0);
  ASSERT_EQ(suspend_thread(handle), 0);
  kill_and_reap(pid);
  EXPECT_EQ(resume_thread(handle), 1);
  EXPECT_EQ(thread_suspend_count(pid, pid), 0u);
  close_thread_handle(handle);
}

TEST(ProcessTermination, KillsTheProcessAndRefusesAStaleHandle) {
  HeldChildren children;
  const pid_t pid = children.spawn();
  const int process = open_process_handle(pid);
  ASSERT_GE(process, 0);
  EXPECT_TRUE(terminate_process(process));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The handle keeps naming the process that is gone, never a new one.
  EXPECT_FALSE(terminate_process(process));
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
  close_process_handle(process);

  EXPECT_FALSE(terminate_process(-1));
  EXPECT_EQ(last_error(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace quarlo_platform
