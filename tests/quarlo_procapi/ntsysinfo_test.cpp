/*
 * Checks the process table against real processes whose parents, threads and ages the test knows
 * because it started them. Children are forked, report over a pipe when they are ready, and then
 * block on a second pipe so that they stay alive while CSysinfo is asked about them. HeldChildren
 * owns that second pipe and ends and reaps the children when the test leaves its scope. Processes
 * that have already exited supply the failing cases, where the trace and log texts are checked as
 * well.
 */
#include "quarlo_procapi/ntsysinfo.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/child_process.h"

namespace {

using quarlo::CSysinfo;

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sleeps long enough that two processes started on either side of the sleep
// get different creation times (the host keeps them to the clock tick).
void sleep_past_one_clock_tick() { usleep(40 * 1000); }

// A child process held alive until the test closes its release pipe.
class HeldChildren {
 public:
  HeldChildren() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    release_read_ = fds[0];
    release_write_ = fds[1];
  }
  ~HeldChildren() {
    // Closing the write end is what releases the children, so it has to come before the waits: in
    // the other order waitpid would block forever.
    close(release_write_);
    close(release_read_);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  // In a child: blocks until the test ends.
  void wait_for_release() const { quarlo_test::wait_for_end_of_input(release_read_); }
  int release_read() const { return release_read_; }
  // A reader sees the end of input only after the last copy of the write end is closed. A forked
  // child has its own copy and would keep itself waiting if it did not close it.
  void close_write_end_in_child() const { close(release_write_); }
  void adopt(pid_t pid) { children_.push_back(pid); }

 private:
  int release_read_ = -1;
  int release_write_ = -1;
  std::vector<pid_t> children_;
};

uint32_t read_pid_from(int fd) {
  uint32_t pid = 0;
  EXPECT_EQ(read(fd, &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  return pid;
}

// The child is reaped before its id is returned, so no zombie entry is left to be found. The id
// stays unused only until the kernel hands it out again, so use it soon.
uint32_t an_exited_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

TEST(ProcessTable, ForkTreeHasRightParentsAndAgeOrder) {
  CSysinfo table;
  HeldChildren held;
  int report[2];
  ASSERT_EQ(pipe(report), 0);

  sleep_past_one_clock_tick();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    held.close_write_end_in_child();
    sleep_past_one_clock_tick();
    // Forked after the write end was closed above, so the grandchild holds no copy of its own.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      held.wait_for_release();
      _exit(0);
    }
    const uint32_t id = static_cast<uint32_t>(grandchild);
    if (write(report[1], &id, sizeof id) != sizeof id) _exit(1);
    held.wait_for_release();
    // Both are released by the same end of input. The child reaps the grandchild before it exits
    // itself.
    waitpid(grandchild, nullptr, 0);
    _exit(0);
  }
  held.adopt(child);
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t middle = static_cast<uint32_t>(child);
  // Blocks until the child has written, which also proves that the grandchild exists before the
  // table is asked.
  const uint32_t youngest = read_pid_from(report[0]);
  close(report[0]);
  close(report[1]);

  EXPECT_EQ(table.ParentPidOf(middle), self);
  EXPECT_EQ(table.ParentPidOf(youngest), middle);
  EXPECT_EQ(table.ParentPidOf(self), static_cast<uint32_t>(getppid()));

  struct AgeCase {
    uint32_t first, second;
    int expected;
  };
  // -1 means the first process is older, 1 that it is younger. Each pair is also asked the other
  // way round, and a process compared with itself gives 0.
  const AgeCase ages[] = {
      {self, middle, -1},    {middle, youngest, -1}, {self, youngest, -1},
      {youngest, middle, 1}, {middle, self, 1},      {middle, middle, 0},
  };
  for (const AgeCase& age : ages) {
    EXPECT_EQ(table.ComparePidAge(age.first, age.second), age.expected)
        << age.first << " vs " << age.second;
  }

  std::vector<uint32_t> pids;
  const uint32_t listed = table.ListProcessIds(pids);
  EXPECT_EQ(listed, pids.size());
  EXPECT_TRUE(contains(pids, self));
  EXPECT_TRUE(contains(pids, middle));
  EXPECT_TRUE(contains(pids, youngest));

  quarlo_platform::ProcessEntry entry{};
  ASSERT_TRUE(table.FindProcessEntry(youngest, &entry));
  EXPECT_EQ(entry.parent_process_id, middle);
  // fork copies just the calling thread, so the grandchild has one.
  EXPECT_EQ(entry.thread_count, 1u);
}

TEST(ProcessTable, SystemIdsHaveNoParent) {
  CSysinfo table;
  // A parent of 0 is also the answer for a failed lookup. The empty trace shows that ids 0 and 4
  // are answered without one.
  testing::internal::CaptureStderr();
  EXPECT_EQ(table.ParentPidOf(0), 0u);
  EXPECT_EQ(table.ParentPidOf(4), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProcessTable, ExitedProcessHasNoParentAndTracesItsIdInHex) {
  CSysinfo table;
  const uint32_t gone = an_exited_pid();
  char id[16];
  // Eight hex digits with leading zeros: id 4660 is traced as 00001234.
  snprintf(id, sizeof id, "%08X", gone);
  testing::internal::CaptureStderr();
  EXPECT_EQ(table.ParentPidOf(gone), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("ntsysinfo.WINDOWS can't open PID ") + id + "\n" +
                "ntsysinfo.WINDOWS can't Query PPID for PID " + id + "\n");
}

TEST(ProcessTable, AgeOfAnExitedProcessIsUnknownAndLogged) {
  CSysinfo table;
  const uint32_t gone = an_exited_pid();
  const uint32_t self = static_cast<uint32_t>(getpid());
  quarlo::DebugOutputConfig to_stderr;
  // categories is a bit mask, so the category number is shifted into its place.
  to_stderr.categories = 1u << quarlo::D_ALWAYS;
  to_stderr.path = "2>";
  quarlo::dprintf_install_outputs(&to_stderr, 1);
  testing::internal::CaptureStderr();
  // 0 also means equal age, so the log line is the one sign that the comparison failed.
  EXPECT_EQ(table.ComparePidAge(self, gone), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Should never happen: ComparePidAge(" + std::to_string(gone) + ") failed\n"),
            std::string::npos)
      << log;
  uint64_t birthday = 0;
  EXPECT_FALSE(table.GetProcessBirthday(gone, &birthday));
  EXPECT_TRUE(table.GetProcessBirthday(self, &birthday));
  EXPECT_GT(birthday, 116444736000000000ULL);  // after 1970 in file-time units
}

TEST(ProcessTable, BaseNameOfTheRunningProgram) {
  CSysinfo table;
  char name[64];
  ASSERT_TRUE(table.processBaseName(static_cast<uint32_t>(getpid()), name, sizeof name));
  EXPECT_STREQ(name, "test_quarlo_procapi");
  // The name has 19 characters and needs 20 bytes with its NUL. With 8 the call fails instead of
  // giving a cut name.
  char too_small[8];
  EXPECT_FALSE(table.processBaseName(static_cast<uint32_t>(getpid()), too_small, sizeof too_small));
  EXPECT_FALSE(table.processBaseName(an_exited_pid(), name, sizeof name));
}

// A helper process with so many threads that its entry alone does not fit
// in the first system-information buffer.
constexpr int kHelperThreads = 1800;

// release_fd points to a local variable of the helper's main thread, which joins the threads
// before it leaves that scope.
void* block_until_released(void* release_fd) {
  quarlo_test::wait_for_end_of_input(*static_cast<int*>(release_fd));
  return nullptr;
}

TEST(ProcessTable, ManyThreadsAreAllListedAndTheBufferGrows) {
  HeldChildren held;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    held.close_write_end_in_child();
    int release = held.release_read();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Small stacks keep the address space down: 1800 threads at 256 KiB take 450 MiB.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    std::vector<pthread_t> threads(kHelperThreads);
    for (pthread_t& thread : threads) {
      if (pthread_create(&thread, &attr, block_until_released, &release) != 0) _exit(2);
    }
    const char byte = 'r';
    // Sent after the last thread is created, so the parent starts counting when the number is
    // final.
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (pthread_t& thread : threads) pthread_join(thread, nullptr);
    _exit(0);
  }
  held.adopt(helper);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "helper could not start its threads";
  close(ready[0]);
  close(ready[1]);

  CSysinfo table;
  const uint32_t pid = static_cast<uint32_t>(helper);
  // The extra one is the helper's main thread.
  const uint32_t expected = kHelperThreads + 1;
  // Guards the test itself: if the thread record became so small that 1801 of them fit in 65536
  // bytes, the buffer would not have to grow and the checks below would prove nothing.
  ASSERT_GT(expected * sizeof(quarlo_platform::SystemThreadInformation), 65536u);

  std::vector<uint32_t> from_snapshot;
  EXPECT_EQ(table.ListThreadIds(pid, from_snapshot), expected);
  ASSERT_EQ(from_snapshot.size(), expected);
  // On Linux the main thread's id equals the process id. This has to be checked before the list is
  // sorted.
  EXPECT_EQ(from_snapshot.front(), pid);

  // The buffer walk has to grow the buffer and restart to reach the helper.
  EXPECT_EQ(table.ThreadCountOf(pid), expected);
  EXPECT_GT(CSysinfo::InformationBufferSize(), 65536u);
  // The helper still holds the read end of the release pipe and both ends of the ready pipe.
  EXPECT_GE(table.HandleCountOf(pid), 3u);

  // The switch is static and so applies to the whole process. It is set back right after the one
  // call, before a later check can be affected.
  CSysinfo::UseSnapshotsForThreadLists(false);
  std::vector<uint32_t> from_buffer;
  EXPECT_EQ(table.ListThreadIds(pid, from_buffer), expected);
  CSysinfo::UseSnapshotsForThreadLists(true);
  // The two routes may list threads in different orders, so just the sets of ids are compared.
  std::sort(from_buffer.begin(), from_buffer.end());
  std::sort(from_snapshot.begin(), from_snapshot.end());
  EXPECT_EQ(from_buffer, from_snapshot);

  const uint32_t some_thread = from_snapshot.back();
  EXPECT_EQ(table.ThreadOwnerPid(some_thread), static_cast<int>(pid));
  const int handle = table.OpenThreadById(some_thread, 0);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(table.CloseNtHandle(handle), 0);
}

TEST(ProcessTable, UnknownProcessesAndThreadsGiveEmptyAnswers) {
  CSysinfo table;
  const uint32_t gone = an_exited_pid();
  // Filled beforehand to show that a failed listing empties the vector instead of leaving old ids
  // in it.
  std::vector<uint32_t> tids{1, 2, 3};
  EXPECT_EQ(table.ListThreadIds(gone, tids), 0u);
  EXPECT_TRUE(tids.empty());
  EXPECT_EQ(table.ThreadCountOf(gone), 0u);
  EXPECT_EQ(table.HandleCountOf(gone), 0u);
  // Here -1 says that there is no such thread, while the counts above use 0.
  EXPECT_EQ(table.ThreadOwnerPid(gone), -1);
  EXPECT_EQ(table.OpenThreadById(gone, 0), -1);
  EXPECT_FALSE(table.FindProcessEntry(gone, nullptr));
}

}  // namespace
