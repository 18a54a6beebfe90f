/*
 * Tests two helpers for lock file paths: one creates the missing directories and then the file,
 * and the other removes a path and climbs through its parents. Creation returns an open descriptor
 * or -1, and removal returns 0 or -1. A table of planted directories shows which kinds of existing
 * component stop creation, with a root-only directory standing by to reveal anything made through
 * a link.
 */
#include "quarlo_utils/files/directories/directory_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/files/directories/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::exists_nofollow;
using quarlo_test::TempDir;
using quarlo_test::write_file;

TEST(RecursiveTouch, CreatesMissingDirectoriesThenTheFile) {
  TempDir scratch;
  const std::string path = scratch / "l1/l2/l3/lock";
  // The first mode is for the file and the second for the directories made on the way. The
  // returned descriptor belongs to the caller.
  const int fd = directory_util::rec_touch_file(path.c_str(), 0600, 0755);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(exists_nofollow(path));

  // Cleaning up with depth 2 removes the file and its two nearest parents.
  EXPECT_EQ(directory_util::rec_clean_up(path.c_str(), 2, -1), 0);
  EXPECT_FALSE(exists_nofollow(scratch / "l1/l2"));
  EXPECT_TRUE(exists_nofollow(scratch / "l1"));

  write_file(scratch / "file", "");
  // The parent is a regular file, so nothing can be created below it.
  EXPECT_EQ(directory_util::rec_touch_file((scratch / "file/below").c_str(), 0600, 0755), -1);
}

// Lock paths run through directories every account may write to. A link
// or directory another account planted on the way (or a directory anyone
// may write to that is not sticky) is refused: nothing is created through
// it, least of all inside a root-only directory it points at.
TEST(RecursiveTouch, PlantedLinksAndForeignDirectoriesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's directory";
  struct Case {
    const char* what;
    // A failed ASSERT inside one of these functions leaves only that function; the loop body
    // carries on.
    void (*plant)(const std::string& at, const std::string& private_dir);
    bool refused;
  } const cases[] = {
      {"a link to a root-only directory",
       [](const std::string& at, const std::string& private_dir) {
         ASSERT_EQ(symlink(private_dir.c_str(), at.c_str()), 0);
       },
       true},
      {"another account's directory",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       },
       true},
      {"another account's sticky directory",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 01777), 0);
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       },
       true},
      {"a directory anyone may write to, not sticky",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
         // The umask may have removed write bits from the mode given to mkdir(), which would turn
         // this into a harmless 0755 directory. chmod() is not subject to the umask.
         ASSERT_EQ(chmod(at.c_str(), 0777), 0);
       },
       true},
      {"a sticky shared directory of root's",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mkdir(at.c_str(), 01777), 0);
         ASSERT_EQ(chmod(at.c_str(), 01777), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const std::string private_dir = scratch / "root-only";
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((scratch / "locks").c_str(), 01777), 0);
    // Plants the case at the first component below locks, so creating 34 and the lock file has to
    // pass through it.
    c.plant(scratch / "locks/12", private_dir);
    const std::string path = scratch / "locks/12/34/5.lockc";
    const int fd = directory_util::rec_touch_file(path.c_str(), 0666, 0777);
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd < 0, c.refused);
    // Checked in every case, though only the link could lead creation into this directory.
    EXPECT_EQ(exists_nofollow(private_dir + "/34"), false);
    if (c.refused) {
      EXPECT_FALSE(exists_nofollow(scratch / "locks/12/34"));
    }
  }
}

TEST(RecursiveTouch, CleanUpFromAPositionStopsAtANonEmptyDirectory) {
  TempDir scratch;
  const std::string path = scratch / "p/q/r";
  ASSERT_TRUE(mkdir_recursive(path.c_str(), 0755));
  write_file(scratch / "p/keep", "");
  // Giving the full length as the position starts at r itself. r and q are removed, then p fails
  // because it holds "keep", so the result is -1 although the depth of 5 would allow further
  // steps.
  const int position = static_cast<int>(path.size());
  EXPECT_EQ(directory_util::rec_clean_up(path.c_str(), 5, position), -1);
  EXPECT_FALSE(exists_nofollow(scratch / "p/q"));
  EXPECT_TRUE(exists_nofollow(scratch / "p/keep"));
}

}  // namespace
