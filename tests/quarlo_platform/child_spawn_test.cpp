// Children with options and the waits the daemon core's watchers use:
// suspended starts, failed execs, affinity, exit codes through the pidfd,
// events and thread ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/processes/waits.h"
#include "tests/support/temp_dir.h"

namespace child_spawn_test {
namespace {

using quarlo_platform::SpawnedChild;
using quarlo_platform::SpawnOptions;

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// Reaps a spawned child through its pidfd, waiting at most 10 s before it
// is killed.
uint32_t reap(SpawnedChild& spawned) {
  const int pidfd = spawned.child.pidfd;
  // A pidfd becomes ready when its process ends. wait_for_any returns the index of the ready
  // handle, so 0 stands for this single one, and any other result means a timeout or an error.
  if (quarlo_platform::wait_for_any(&pidfd, 1, 10000) != 0) {
    ADD_FAILURE() << "child " << spawned.child.pid << " still runs";
    // Without this the reaping below could block on a child that does not end.
    kill(spawned.child.pid, SIGKILL);
  }
  uint32_t code = 0xDEAD;
  EXPECT_EQ(quarlo_platform::reap_child_handle(pidfd, false, &code), 1);
  // Reaping collects the status but leaves the pidfd open, so closing it falls to the caller.
  close(pidfd);
  return code;
}

// The same mapping as for a plain wait: exit statuses unchanged, 128 plus the number for KILL, and
// the fixed fault code for SEGV, here read through the pidfd alone.
TEST(ChildSpawn, ExitCodesComeThroughThePidfd) {
  struct Case {
    const char* script;
    uint32_t code;
  };
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 0xC0000005u}};
  for (const Case& c : cases) {
    const char* argv[] = {"sh", "-c", c.script, nullptr};
    SpawnedChild spawned;
    ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, SpawnOptions{}, &spawned))
        << c.script;
    EXPECT_EQ(reap(spawned), c.code) << c.script;
  }
}

// The file may be executed but has neither a binary format nor a "#!" line, so the kernel refuses
// it with ENOEXEC. A shell would go on to run such a file as a script, but spawn_child reports the
// error.
TEST(ChildSpawn, AFileThatIsNoProgramFailsBeforeTheCallReturnsAndLeavesNoChild) {
  quarlo_test::TempDir dir;
  const std::string path = dir / "text";
  std::ofstream(path) << "just words\n";
  // Without the execute bit the exec would fail with EACCES and not reach the format check.
  chmod(path.c_str(), 0755);
  const char* argv[] = {"text", nullptr};
  SpawnedChild spawned;
  EXPECT_FALSE(quarlo_platform::spawn_child(path.c_str(), argv, SpawnOptions{}, &spawned));
  EXPECT_EQ(errno, ENOEXEC);
  EXPECT_EQ(spawned.child.pid, -1);
  // Reaped already: the thread that forked has no child left.
  std::ifstream children("/proc/self/task/" + std::to_string(quarlo_platform::current_thread_id()) +
                         "/children");
  std::string listed;
  children >> listed;
  // Linux lists children by the thread that forked them, hence the thread id in the path. A child
  // that had failed its exec and was not yet reaped would still appear here.
  EXPECT_EQ(listed, "");
}

// The marker file shows whether the program ran. It must be missing while the child is held and
// present after release_child and a normal exit.
TEST(ChildSpawn, ASuspendedChildRunsOnlyOnceReleased) {
  quarlo_test::TempDir dir;
  const std::string marker = dir / "ran";
  const std::string script = "touch " + marker;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  SpawnOptions options;
  options.suspended = true;
  SpawnedChild spawned;
  ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, options, &spawned));
  // Gives a child that was not really held back 100 ms to create the marker.
  usleep(100000);
  EXPECT_FALSE(exists(marker));
  ASSERT_TRUE(quarlo_platform::release_child(&spawned));
  EXPECT_EQ(reap(spawned), 0u);
  EXPECT_TRUE(exists(marker));
}

TEST(ChildSpawn, ASuspendedChildWhoseReleasePipeClosesExits127WithoutRunning) {
  quarlo_test::TempDir dir;
  const std::string marker = dir / "ran";
  const std::string script = "touch " + marker;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  SpawnOptions options;
  options.suspended = true;
  SpawnedChild spawned;
  ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, options, &spawned));
  // Closing the release end alone lets the child go with 127.
  close(spawned.release_fd);
  // Set to -1 because the descriptor is closed already. Its number may be reused, and closing it
  // again through spawned would hit something else.
  spawned.release_fd = -1;
  close(spawned.exec_report);
  spawned.exec_report = -1;
  EXPECT_EQ(reap(spawned), 127u);
  // Together with the 127 this shows that the exec did not take place, not that the script ran and
  // failed.
  EXPECT_FALSE(exists(marker));
}

TEST(ChildSpawn, AnEmptyAffinityIsReportedAndTheChildRunsOn) {
  const char* argv[] = {"sh", "-c", "exit 5", nullptr};
  SpawnOptions options;
  // Affinity is asked for but no processor is named, which the system refuses with EINVAL. That
  // error goes into affinity_error while spawn_child still succeeds, so a caller who cares about
  // affinity has to look at the field.
  options.set_affinity = true;
  SpawnedChild spawned;
  ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, options, &spawned));
  EXPECT_EQ(spawned.affinity_error, EINVAL);
  EXPECT_EQ(reap(spawned), 5u);
}

// Both pipes are open without close-on-exec, so a plain fork and exec would pass all four ends on.
// Only kept[1] is on the inherit list, and it must arrive under the same number.
TEST(ChildSpawn, OnlyTheStandardSlotsAndTheInheritListReachTheChild) {
  quarlo_test::TempDir dir;
  int kept[2];
  int dropped[2];
  ASSERT_EQ(pipe(kept), 0);  // neither end close-on-exec
  ASSERT_EQ(pipe(dropped), 0);
  const std::string report = dir / "fds";
  // The child lists its own open descriptors into a file. The redirection takes slot 1, so the
  // report itself adds no further descriptor to the list.
  const std::string script = "ls /proc/self/fd > " + report;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  SpawnOptions options;
  options.inherit = {kept[1]};
  SpawnedChild spawned;
  ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, options, &spawned));
  EXPECT_EQ(reap(spawned), 0u);
  std::ifstream in(report);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  // 0, 1, 2, the kept end and the descriptor ls reads /proc through.
  EXPECT_NE(std::find(fds.begin(), fds.end(), kept[1]), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), dropped[1]), fds.end());
  // The limit also catches descriptors that are not looked for by number, such as the read ends or
  // any left over from the spawning itself.
  EXPECT_LE(fds.size(), 5u);
  for (int fd : {kept[0], kept[1], dropped[0], dropped[1]}) close(fd);
}

// Events and thread ends are both plain descriptors here, so one wait_for_any call serves either
// kind. It returns the index of the ready handle, or a separate value for a timeout or a failure.
TEST(Waits, EventsThreadEndsAndTheHandleLimit) {
  const int a = quarlo_platform::create_event();
  const int b = quarlo_platform::create_event();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int both[] = {a, b};
  // With a timeout of 0 the call looks once and returns without waiting.
  EXPECT_EQ(quarlo_platform::wait_for_any(both, 2, 0), quarlo_platform::kWaitTimedOut);
  ASSERT_TRUE(quarlo_platform::set_event(b));
  // b is the second handle in the array, hence index 1.
  EXPECT_EQ(quarlo_platform::wait_for_any(both, 2, 0), 1);
  ASSERT_TRUE(quarlo_platform::reset_event(b));
  EXPECT_EQ(quarlo_platform::wait_for_any(both, 2, 0), quarlo_platform::kWaitTimedOut);

  // One handle more than allowed. The call is refused with EINVAL, although each handle in the
  // list is a valid event.
  std::vector<int> too_many(quarlo_platform::kMaxWaitHandles + 1, a);
  EXPECT_EQ(quarlo_platform::wait_for_any(too_many.data(), static_cast<int>(too_many.size()), 0),
            quarlo_platform::kWaitFailed);
  EXPECT_EQ(errno, EINVAL);

  auto thread = quarlo_platform::HostThread::start([] { return 42; });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->id(), quarlo_platform::current_thread_id());
  const int end = thread->end();
  // The thread's result is read after its end has been signalled, since before that there may be
  // none yet.
  EXPECT_EQ(quarlo_platform::wait_for_any(&end, 1, 10000), 0);
  EXPECT_TRUE(thread->ended());
  EXPECT_EQ(thread->result(), 42);
  quarlo_platform::close_event(a);
  quarlo_platform::close_event(b);
}

}  // namespace
}  // namespace child_spawn_test
