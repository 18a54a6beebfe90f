/*
 * Exercises the file calls on real files: status by path and by descriptor, opening with the _O_
 * flags, resizing, and the errno each failure leaves. The second half opens files in a directory
 * owned by another account, where something may already be planted at the name. Its table pairs
 * each planted object with open flags and the expected outcome, and each row builds a fresh
 * directory, so no row sees what an earlier one left.
 */
#include "quarlo_platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/foreign_directory.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PlatformFiles, StatusOfPathAndDescriptorAgree) {
  const quarlo_test::TempDir dir;
  const std::string file = dir / "file";
  const char* path = file.c_str();
  // O_EXCL makes sure the five bytes written below are the whole file.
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
  // The one-minute window shows that the time is in seconds since the epoch and belongs to this
  // write.
  EXPECT_GT(a.modification_time, time(nullptr) - 60);
  close(fd);
  unlink(path);
}

// The upper four mode bits hold the file type, and 0x4000 is the directory value there. Code that
// tests the bit by number depends on stat_path keeping this layout.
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

  // The temporary file's name is already gone, so this creates a new file at the same path, this
  // time one that stays.
  fd = open_with_flags(path.c_str(), _O_CREAT | _O_WRONLY, 0600);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // Appending makes the content "abcd", four bytes, which the resize then cuts to one. Without
  // _O_APPEND the "d" would overwrite the "a", but the final size would be the same.
  fd = open_with_flags(path.c_str(), _O_WRONLY | _O_APPEND, 0);
  ASSERT_EQ(write(fd, "d", 1), 1);
  EXPECT_EQ(resize_descriptor(fd, 1), 0);
  close(fd);
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_size, 1);
  // Cleared so that EEXIST below can only come from the exclusive open, which must fail because
  // the file was kept.
  errno = 0;
  EXPECT_EQ(open_with_flags(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace

// ---- a file of our own in a directory another account owns

namespace own_file_test {

using quarlo_test::ForeignDirectory;

// What the account that owns the directory finds at the file's name first.
enum class Planted { Nothing, Link, RootsLink, ForeignFile, HardLink, ForeignFifo, OurFile };

// Another account's object at the name is replaced by a new file only when _O_CREAT is given;
// without it the open fails with EACCES. A link made by root is refused with ELOOP, and _O_EXCL
// gives EEXIST even for a link. Only a file of our own is opened as it stands.
TEST(PlatformOwnFiles, NothingPlantedIsFollowedWrittenOrEmptied) {
  if (!ForeignDirectory::usable()) GTEST_SKIP() << "needs root to hand a directory to nobody";
  using namespace quarlo_platform;
  const struct {
    const char* what;
    Planted planted;
    int flags;
    int error;           // 0: opened
    bool replaced;       // the name now holds a new file of root's
    const char* before;  // what was planted at the name, when a file
  } cases[] = {
      {"nothing", Planted::Nothing, _O_WRONLY | _O_CREAT, 0, true, nullptr},
      {"another's link", Planted::Link, _O_WRONLY | _O_CREAT | _O_TRUNC, 0, true, nullptr},
      {"another's link, not to be made", Planted::Link, _O_WRONLY, EACCES, false, nullptr},
      {"a link of root's", Planted::RootsLink, _O_WRONLY | _O_CREAT | _O_TRUNC, ELOOP, false,
       nullptr},
      {"a link, exclusive", Planted::Link, _O_WRONLY | _O_CREAT | _O_EXCL, EEXIST, false, nullptr},
      {"another's file", Planted::ForeignFile, _O_WRONLY | _O_CREAT | _O_TRUNC, 0, true,
       "theirs\n"},
      {"another's file, appended", Planted::ForeignFile, _O_WRONLY | _O_CREAT | _O_APPEND, 0, true,
       "theirs\n"},
      {"another's file, not to be made", Planted::ForeignFile, _O_WRONLY, EACCES, false,
       "theirs\n"},
      {"a second name of the victim", Planted::HardLink, _O_WRONLY | _O_CREAT | _O_TRUNC, 0, true,
       nullptr},
      {"another's FIFO no one reads", Planted::ForeignFifo, _O_WRONLY | _O_CREAT, 0, true, nullptr},
      {"our own file, kept", Planted::OurFile, _O_RDWR | _O_CREAT, 0, false, "ours\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForeignDirectory dir;
    const std::string file = dir.path("file");
    switch (c.planted) {
      case Planted::Nothing: break;
      case Planted::Link: dir.plant_link("file"); break;
      // Made by root itself, so the link's owner is the only difference from the Link case, and
      // the expected result changes from replacement to ELOOP.
      case Planted::RootsLink: ASSERT_EQ(symlink(dir.victim().c_str(), file.c_str()), 0); break;
      case Planted::ForeignFile: dir.plant_file("file", c.before); break;
      case Planted::HardLink: dir.plant_hard_link("file"); break;
      case Planted::ForeignFifo:
        // Opening a FIFO for writing normally blocks until a reader appears, so an implementation
        // that opened it first and checked afterwards would hang here.
        ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
        ASSERT_EQ(lchown(file.c_str(), ForeignDirectory::kOwner, ForeignDirectory::kOwner), 0);
        break;
      case Planted::OurFile: quarlo_test::write_file(file, c.before); break;
    }
    // Another's file stays whole, under whatever name it keeps.
    const int theirs = c.planted == Planted::ForeignFile ? open(file.c_str(), O_RDONLY) : -1;

    // Cleared so that a stale value cannot pass for the expected error.
    errno = 0;
    const int fd = open_own_file(file.c_str(), c.flags, 0644);
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "mine\n", 5), 5);
      close(fd);
      if (c.replaced) {
        EXPECT_TRUE(dir.is_roots_own_file("file"));
        EXPECT_EQ(quarlo_test::read_file(file), "mine\n");
      } else {
        // Our own file is opened without truncation, so the write covers the first five bytes and
        // the rest stays. "ours\n" is exactly five long, so substr(5) is empty and "mine\n"
        // remains.
        EXPECT_EQ(quarlo_test::read_file(file), "mine\n" + std::string(c.before).substr(5));
      }
    }
    // Checked for every row, also when the open failed, since a refusal must not have touched the
    // victim on its way.
    EXPECT_TRUE(dir.victim_untouched());
    if (theirs >= 0) {
      char text[32] = {};
      // Reads through the descriptor opened before the call, which still reaches the original file
      // after its name was taken over. "theirs\n" is seven bytes, so truncating or appending would
      // both show.
      EXPECT_EQ(pread(theirs, text, sizeof text - 1, 0), 7);
      EXPECT_STREQ(text, c.before);
      close(theirs);
    }
  }
}

}  // namespace own_file_test
