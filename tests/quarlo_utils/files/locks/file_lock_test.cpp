#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "quarlo_utils/files/locks/file_lock.h"
#include "quarlo_utils/files/locks/lock_mutex.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_test_helpers.h"

namespace {

using namespace quarlo;

// One lock object per process on a shared path, locking through a named
// mutex or through the file itself.
class TwoProcessLock : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("QUARLO_STATE_ROOT", (dir_ / "state").c_str(), 1);
    insert_config_knob("FILE_LOCK_VIA_MUTEX", GetParam() ? "true" : "false");
    // A try on a held mutex waits 10 seconds before it gives up; the
    // outcome is the same after a short wait.
    set_lock_mutex_try_wait_for_tests(200);
    path_ = dir_ / "shared.lock";
    close(open(path_.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  // A lock object of this process with its own descriptor.
  std::unique_ptr<FileLock> make_lock(int* fd) {
    *fd = open(path_.c_str(), O_RDWR);
    return std::make_unique<FileLock>(*fd, nullptr, path_.c_str());
  }
  quarlo_test::TempDir dir_;
  std::string path_;
};

TEST_P(TwoProcessLock, TryFailsWhileHeldAndWaitReturnsAfterRelease) {
  int fd = -1;
  auto lock = make_lock(&fd);
  ASSERT_TRUE(lock->obtain(WRITE_LOCK));
  EXPECT_EQ(lock->getState(), WRITE_LOCK);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string released_mark = dir_ / "released";
  const pid_t child = fork();
  if (child == 0) {
    int child_fd = -1;
    auto theirs = make_lock(&child_fd);
    theirs->setBlocking(false);
    if (theirs->obtain(WRITE_LOCK)) _exit(1);  // the try must fail while held
    if (!GetParam() && errno != EACCES) _exit(2);
    theirs->setBlocking(true);
    if (write(ready[1], "w", 1) != 1) _exit(3);
    if (!theirs->obtain(WRITE_LOCK)) _exit(4);
    // Only after the parent let go.
    if (access(released_mark.c_str(), F_OK) != 0) _exit(5);
    theirs->release();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  usleep(200 * 1000);
  close(open(released_mark.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_TRUE(lock->release());
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(fd);
}

TEST_P(TwoProcessLock, OneThreadTakesTheSameLockTwice) {
  int fd1 = -1;
  int fd2 = -1;
  auto first = make_lock(&fd1);
  auto second = make_lock(&fd2);  // another descriptor of the same file
  ASSERT_TRUE(first->obtain(WRITE_LOCK));
  ASSERT_TRUE(first->obtain(WRITE_LOCK));
  ASSERT_TRUE(second->obtain(WRITE_LOCK));
  EXPECT_TRUE(second->release());
  EXPECT_TRUE(first->release());
  // Still held once: another process cannot have it yet.
  const int status = quarlo_test::run_in_child([&] {
    int fd = -1;
    auto theirs = make_lock(&fd);
    theirs->setBlocking(false);
    return theirs->obtain(WRITE_LOCK) ? 1 : 0;
  });
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(first->release());
  const int after = quarlo_test::run_in_child([&] {
    int fd = -1;
    auto theirs = make_lock(&fd);
    theirs->setBlocking(false);
    return theirs->obtain(WRITE_LOCK) ? 0 : 1;
  });
  EXPECT_EQ(WEXITSTATUS(after), 0);
  close(fd1);
  close(fd2);
}

INSTANTIATE_TEST_SUITE_P(ByLockKind, TwoProcessLock, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("NamedMutex") : std::string("LockFile");
                         });

TEST(LockFile, KeepsTheFilePositionAndRefusesBadTypes) {
  quarlo_test::TempDir dir;
  const int fd = open((dir / "f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  lseek(fd, 7, SEEK_SET);
  EXPECT_EQ(lock_file(fd, WRITE_LOCK, true), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  EXPECT_EQ(lock_file(fd, UN_LOCK, false), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  EXPECT_EXIT(lock_file_plain(fd, 3, true), testing::ExitedWithCode(4),
              "Programmer error in use of lock_file_plain\\(\\)");
  close(fd);
  EXPECT_STREQ(lock_type_name(READ_LOCK), "READ");
  EXPECT_STREQ(lock_type_name(9), "UNKNOWN");
}

// Exit status of a child that tries a lock once, non-blocking, through a
// descriptor of its own: 0 got it, 1 held elsewhere, 2 another error.
int child_try_lock(const std::string& path, int type) {
  const int status = quarlo_test::run_in_child([&] {
    const int fd = open(path.c_str(), O_RDONLY);
    if (lock_file(fd, type, false) == 0) return 0;
    return errno == EACCES ? 1 : 2;
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(LockFile, ReadLockOnAReadOnlyDescriptorIsGrantedAndExclusive) {
  quarlo_test::TempDir dir;
  const std::string path = dir / "f";
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0444));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(lock_file(fd, READ_LOCK, true), 0);
  EXPECT_EQ(child_try_lock(path, READ_LOCK), 1);  // read locks exclude each other too
  EXPECT_EQ(lock_file(fd, UN_LOCK, false), 0);
  EXPECT_EQ(child_try_lock(path, READ_LOCK), 0);
  // A write lock through it is refused with a result, and the process goes on.
  errno = 0;
  EXPECT_EQ(lock_file(fd, WRITE_LOCK, true), -1);
  EXPECT_EQ(errno, EBADF);
  // A lock object on it, locking the file itself, does the same.
  insert_config_knob("FILE_LOCK_VIA_MUTEX", "false");
  FileLock lock(fd, nullptr, path.c_str());
  EXPECT_TRUE(lock.obtain(READ_LOCK));
  EXPECT_TRUE(lock.release());
  EXPECT_FALSE(lock.obtain(WRITE_LOCK));
  close(fd);
}

TEST(LockFile, ParentAndChildExcludeEachOtherThroughAnInheritedDescriptor) {
  quarlo_test::TempDir dir;
  const std::string path = dir / "f";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(lock_file(fd, WRITE_LOCK, true), 0);
  // The child locks through the very descriptor it inherited.
  int status = quarlo_test::run_in_child([&] {
    if (lock_file(fd, WRITE_LOCK, false) == 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got a lock its parent holds";
  ASSERT_EQ(lock_file(fd, UN_LOCK, false), 0);

  // The other way round: a child holds it and the parent must wait.
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c;
    if (lock_file(fd, WRITE_LOCK, true) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    _exit(lock_file(fd, UN_LOCK, false) == 0 ? 0 : 3);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  errno = 0;
  EXPECT_EQ(lock_file(fd, WRITE_LOCK, false), -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lock_file(fd, WRITE_LOCK, false), 0);  // free once the child let go
  EXPECT_EQ(lock_file(fd, UN_LOCK, false), 0);
  close(fd);
}

TEST(FileLockNames, MutexNameIgnoresCaseAndSeparatorKind) {
  EXPECT_EQ(lock_mutex_name("C:\\Quarlo\\Log.LOCK"), "Global\\c:/quarlo/log.lock");
  EXPECT_EQ(lock_mutex_name("/var/Lock/X"), lock_mutex_name("/var/lock/x"));
  EXPECT_EQ(lock_mutex_name(std::string(400, 'a')).size(), 259u);
}

TEST(FileLockNames, HashedLocalPathAlwaysHasTwoLevels) {
  insert_config_knob("LOCAL_DISK_LOCK_DIR", "/locks");
  // "A" hashes to 65: the digits repeat until there are five.
  EXPECT_EQ(FileLock::hashed_local_path("A"), "/locks/65/65/65.lockc");
  EXPECT_EQ(FileLock::hashed_local_path(""), "/locks/00/00/0.lockc");
  // 65 * 65599 + 66 = 4264001
  EXPECT_EQ(FileLock::hashed_local_path("AB"), "/locks/42/64/001.lockc");
}

// Without LOCAL_DISK_LOCK_DIR the hashed lock files live below the temporary
// directory: TMP_DIR, TEMP_DIR, the host's, then SPOOL when the host's is
// too long to use, then the root.
TEST(FileLockNames, HashedLocalPathFollowsTheTemporaryDirectoryLookup) {
  const std::string too_long = "/" + std::string(300, 'x');
  struct Case {
    const char* knob;
    const char* value;
    std::string host_tmpdir;
    const char* spool;
    const char* expected;
  } cases[] = {
      {"LOCAL_DISK_LOCK_DIR", "/locks//", "/host", nullptr, "/locks/65/65/65.lockc"},
      {"TMP_DIR", "/t", "/host", "/spool", "/t/quarloLocks/65/65/65.lockc"},
      {"TEMP_DIR", "/u/", "/host", "/spool", "/u/quarloLocks/65/65/65.lockc"},
      {nullptr, nullptr, "/host", "/spool", "/host/quarloLocks/65/65/65.lockc"},
      {nullptr, nullptr, too_long, "/spool", "/spool/quarloLocks/65/65/65.lockc"},
      {nullptr, nullptr, too_long, nullptr, "/quarloLocks/65/65/65.lockc"},
  };
  for (const Case& c : cases) {
    clear_config_knobs();
    if (c.knob) insert_config_knob(c.knob, c.value);
    // An empty SPOOL hides its compiled-in default: no spool at all.
    insert_config_knob("SPOOL", c.spool ? c.spool : "");
    setenv("TMPDIR", c.host_tmpdir.c_str(), 1);
    EXPECT_EQ(FileLock::hashed_local_path("A"), c.expected)
        << (c.knob ? c.knob : "host") << " " << c.host_tmpdir.size();
  }
}

TEST(FileLockLocal, LockDirectoriesAreStickyAndLinksAreNotFollowed) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOCAL_DISK_LOCK_DIR", (dir / "hashed").c_str());
  {
    FileLock lock((dir / "a/b/c.lock").c_str());
    EXPECT_TRUE(lock.create_local_lock_file(false));
    struct stat st {};
    ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(access((dir / "a/b/c.lock").c_str(), F_OK), 0);
  }
  // A symbolic link planted at the lock path is not followed: the lock goes
  // to the hashed path instead and the link's target is not created.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.lock").c_str()), 0);
  FileLock lock((dir / "link.lock").c_str());
  EXPECT_TRUE(lock.create_local_lock_file(false));
  EXPECT_NE(access((dir / "target").c_str(), F_OK), 0);
  EXPECT_EQ(std::string(lock.lockPath()).rfind(dir / "hashed/", 0), 0u) << lock.lockPath();

  // Nor is a link to a file that exists (which would open without fuss).
  const std::string precious = dir / "precious";
  close(open(precious.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(symlink(precious.c_str(), (dir / "to_precious.lock").c_str()), 0);
  FileLock linked((dir / "to_precious.lock").c_str());
  EXPECT_TRUE(linked.create_local_lock_file(false));
  EXPECT_EQ(std::string(linked.lockPath()).rfind(dir / "hashed/", 0), 0u) << linked.lockPath();
}

TEST(FileLockDeathTest, MisuseEndsTheProcess) {
  EXPECT_EXIT(FileLock(3, nullptr, nullptr), testing::ExitedWithCode(4),
              "You must supply a valid file argument with a valid fd or fp_arg");
  EXPECT_EXIT(FileLock(static_cast<const char*>(nullptr)), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(path != 0\\)");
}

TEST(FileLockTouch, UpdateLockTimeRefreshesEveryLiveLock) {
  quarlo_test::TempDir dir;
  const std::string path = dir / "t.lock";
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
  FileLock lock(path.c_str());
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, path.c_str(), old_times, 0);
  FileLockBase::touchAllLocks();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
}

}  // namespace
