/*
 * Tests whole-file locks and named mutexes, whose rules differ: file holds are counted for the
 * process, while a mutex belongs to a single thread. Forked children play the other process, and
 * their exit status carries the result back. The fixture points QUARLO_STATE_ROOT at a temporary
 * directory before each test.
 */
#include "quarlo_platform/files/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using quarlo_platform::FileLockAccess;
using quarlo_platform::FileLockRequest;
using quarlo_platform::lock_whole_file;
using quarlo_platform::NamedMutex;

constexpr auto Write = FileLockAccess::Write;

class PlatformLocks : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_STATE_ROOT", dir_.path().c_str(), 1);
    path_ = dir_ / "file";
    close(open(path_.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // Exit status of a child that tries the file once through its own open.
  int child_try() {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(path_.c_str(), O_RDWR);
      // Exits with 0 when the lock was taken, 1 when it was refused with EACCES and 2 for any
      // other failure, so an unexpected error cannot pass for a held lock.
      _exit(lock_whole_file(fd, FileLockRequest::Try, Write) == 0 ? 0 : (errno == EACCES ? 1 : 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  }
  quarlo_test::TempDir dir_;
  std::string path_;
};

TEST_F(PlatformLocks, FileHoldsAreCountedPerProcess) {
  const int a = open(path_.c_str(), O_RDWR);
  const int b = open(path_.c_str(), O_RDWR);
  ASSERT_EQ(lock_whole_file(a, FileLockRequest::Wait, Write), 0);
  ASSERT_EQ(lock_whole_file(b, FileLockRequest::Try, Write), 0);  // same process: shared hold
  close(a);  // closing a descriptor does not drop the lock
  EXPECT_EQ(child_try(), 1);
  // The two locks above made two holds. The child stays shut out after this first unlock and gets
  // in after the second, and a third unlock fails since no hold is left.
  EXPECT_EQ(lock_whole_file(b, FileLockRequest::Unlock, Write), 0);
  EXPECT_EQ(child_try(), 1);  // one hold left
  EXPECT_EQ(lock_whole_file(b, FileLockRequest::Unlock, Write), 0);
  EXPECT_EQ(child_try(), 0);
  EXPECT_EQ(lock_whole_file(b, FileLockRequest::Unlock, Write), -1);
  EXPECT_EQ(errno, EACCES);
  close(b);
}

TEST_F(PlatformLocks, MutexFileOfAnotherAccountIsRefusedByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another account";
  std::string problem;
  const std::string dir = quarlo_platform::named_mutex_directory(&problem);
  ASSERT_FALSE(dir.empty()) << problem;
  // Find the file the name maps to by making it, then hand it to nobody.
  ASSERT_NE(NamedMutex::open("Global\\planted"), nullptr);
  std::string planted;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    // The backslash in the mutex name appears as %5C in the file name. Searching backwards from
    // position 0 makes this a prefix test, so whatever follows the encoded name is accepted.
    if (std::string(e->d_name).rfind("Global%5Cplanted", 0) == 0) planted = dir + "/" + e->d_name;
  }
  closedir(d);
  ASSERT_FALSE(planted.empty());
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  const pid_t pid = fork();  // a fresh process has no handle on it yet
  if (pid == 0) {
    std::string why;
    const bool refused = NamedMutex::open("Global\\planted", &why) == nullptr && errno == EACCES;
    // The refusal must quote the full path and give the owner's uid, so that whoever reads it can
    // find the file.
    const bool named = why.find("\"" + planted + "\"") != std::string::npos &&
                       why.find("uid 65534") != std::string::npos;
    _exit(refused && named ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PlatformLocks, NamedMutexBelongsToOneThreadAtATime) {
  auto m = NamedMutex::open("Global\\/some/path");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(-1), NamedMutex::WaitResult::Signaled);
  EXPECT_EQ(m->wait(0), NamedMutex::WaitResult::Signaled);  // re-entrant for its owner
  // The second thread opens the same name in the same process and must still time out, so
  // ownership goes by thread and not by process or handle.
  std::thread([] {
    auto other = NamedMutex::open("Global\\/some/path");
    EXPECT_EQ(other->wait(50), NamedMutex::WaitResult::Timeout);
    EXPECT_FALSE(other->release());  // not the owner
  }).join();
  // Two waits succeeded, so two releases are due; the third finds the mutex no longer owned. Only
  // then can the next thread take it.
  EXPECT_TRUE(m->release());
  EXPECT_TRUE(m->release());
  EXPECT_FALSE(m->release());
  std::thread([] {
    auto other = NamedMutex::open("Global\\/some/path");
    EXPECT_EQ(other->wait(50), NamedMutex::WaitResult::Signaled);
    EXPECT_TRUE(other->release());
  }).join();
}

TEST_F(PlatformLocks, NamedMutexOfADeadProcessIsFree) {
  const pid_t pid = fork();
  if (pid == 0) {
    auto m = NamedMutex::open("Global\\dies-holding");
    // _exit runs no destructors, so the child dies while still holding the mutex. Status 0
    // confirms that it really had it.
    _exit(m && m->wait(-1) == NamedMutex::WaitResult::Signaled ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto m = NamedMutex::open("Global\\dies-holding");
  // The wait reports a plain Signaled; the owner's death neither blocks the next one nor shows up
  // as a separate result.
  EXPECT_EQ(m->wait(1000), NamedMutex::WaitResult::Signaled);
}

}  // namespace
