#include "quarlo_platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(PlatformFiles, StatusOfPathAndDescriptorAgree) {
  const quarlo_test::TempDir dir;
  const std::string file = dir / "file";
  const char* path = file.c_str();
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  EXPECT_EQ(quarlo_platform::flush_to_disk(fd), 0);

  quarlo_platform::FileStat a{}, b{};
  ASSERT_EQ(quarlo_platform::stat_path(path, &a), 0);
  ASSERT_EQ(quarlo_platform::stat_descriptor(fd, &b), 0);
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(b.size, 5);
  EXPECT_EQ(a.inode, b.inode);
  EXPECT_TRUE(S_ISREG(a.mode));
  EXPECT_LE(a.modification_time, time(nullptr));
  EXPECT_GT(a.modification_time, time(nullptr) - 60);
  close(fd);
  unlink(path);
}

TEST(PlatformFiles, DirectoryBitIsTheOneTheRuntimeTests) {
  quarlo_platform::FileStat st{};
  ASSERT_EQ(quarlo_platform::stat_path("/tmp", &st), 0);
  EXPECT_EQ(st.mode & 0xF000, 0x4000u);
}

TEST(PlatformFiles, FailuresSetErrno) {
  quarlo_platform::FileStat st{};
  EXPECT_EQ(quarlo_platform::stat_path("/nonexistent/quarlo", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(quarlo_platform::stat_descriptor(-1, &st), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(quarlo_platform::flush_to_disk(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(OpenFlags, TemporaryAndNoInheritAndTruncate) {
  using namespace quarlo_platform;
  const quarlo_test::TempDir dir;
  const std::string path = dir / "f";
  int fd = open_with_flags(path.c_str(), _O_CREAT | _O_RDWR | _O_TEMPORARY | _O_NOINHERIT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // gone by name, still open
  EXPECT_EQ(write(fd, "abc", 3), 3);
  close(fd);

  fd = open_with_flags(path.c_str(), _O_CREAT | _O_WRONLY, 0600);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  fd = open_with_flags(path.c_str(), _O_WRONLY | _O_APPEND, 0);
  ASSERT_EQ(write(fd, "d", 1), 1);
  EXPECT_EQ(resize_descriptor(fd, 1), 0);
  close(fd);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 1);
  errno = 0;
  EXPECT_EQ(open_with_flags(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
