#include "quarlo_platform/locks.h"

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

using quarlo_platform::lock_region;
using quarlo_platform::NamedMutex;
using quarlo_platform::RegionLock;

class PlatformLocks : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_STATE_ROOT", dir_.path().c_str(), 1);
    path_ = dir_ / "file";
    close(open(path_.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // Exit status of a child that tries the region once.
  int child_try() {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(path_.c_str(), O_RDWR);
      _exit(lock_region(fd, 0, 4, RegionLock::Try) == 0 ? 0 : (errno == EACCES ? 1 : 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  }
  quarlo_test::TempDir dir_;
  std::string path_;
};

TEST_F(PlatformLocks, RegionHoldsAreCountedPerProcess) {
  const int a = open(path_.c_str(), O_RDWR);
  const int b = open(path_.c_str(), O_RDWR);
  ASSERT_EQ(lock_region(a, 0, 4, RegionLock::Wait), 0);
  ASSERT_EQ(lock_region(b, 0, 4, RegionLock::Try), 0);  // same process: shared hold
  close(a);  // closing a descriptor does not drop the lock
  EXPECT_EQ(child_try(), 1);
  EXPECT_EQ(lock_region(b, 0, 4, RegionLock::Unlock), 0);
  EXPECT_EQ(child_try(), 1);  // one hold left
  EXPECT_EQ(lock_region(b, 0, 4, RegionLock::Unlock), 0);
  EXPECT_EQ(child_try(), 0);
  EXPECT_EQ(lock_region(b, 0, 4, RegionLock::Unlock), -1);
  EXPECT_EQ(errno, EACCES);
  close(b);
}

TEST_F(PlatformLocks, NamedMutexBelongsToOneThreadAtATime) {
  auto m = NamedMutex::open("Global\\/some/path");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wait(-1), NamedMutex::WaitResult::Signaled);
  EXPECT_EQ(m->wait(0), NamedMutex::WaitResult::Signaled);  // re-entrant for its owner
  std::thread([] {
    auto other = NamedMutex::open("Global\\/some/path");
    EXPECT_EQ(other->wait(50), NamedMutex::WaitResult::Timeout);
    EXPECT_FALSE(other->release());  // not the owner
  }).join();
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
    _exit(m && m->wait(-1) == NamedMutex::WaitResult::Signaled ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto m = NamedMutex::open("Global\\dies-holding");
  EXPECT_EQ(m->wait(1000), NamedMutex::WaitResult::Signaled);
}

}  // namespace
