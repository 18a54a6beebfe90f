/*
 * Checks the pair that creates a file together with its missing parent directories and later
 * removes the file and a given number of those parents. The removal works upwards from the deepest
 * name and ends at the first directory it cannot delete.
 */
#include "quarlo_utils/files/directory_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/files/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::exists_nofollow;
using quarlo_test::TempDir;
using quarlo_test::write_file;

TEST(RecursiveTouch, CreatesMissingDirectoriesThenTheFile) {
  TempDir scratch;
  const std::string path = scratch / "l1/l2/l3/lock";
  // The result is an open descriptor which the caller has to close, or -1.
  const int fd = directory_util::rec_touch_file(path.c_str(), 0600, 0755);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(exists_nofollow(path));

  // Cleaning up with depth 2 removes the file and its two nearest parents.
  EXPECT_EQ(directory_util::rec_clean_up(path.c_str(), 2, -1), 0);
  EXPECT_FALSE(exists_nofollow(scratch / "l1/l2"));
  EXPECT_TRUE(exists_nofollow(scratch / "l1"));

  write_file(scratch / "file", "");
  // "file" is a regular file, so no directory can be made in its place.
  EXPECT_EQ(directory_util::rec_touch_file((scratch / "file/below").c_str(), 0600, 0755), -1);
}

TEST(RecursiveTouch, CleanUpFromAPositionStopsAtANonEmptyDirectory) {
  TempDir scratch;
  const std::string path = scratch / "p/q/r";
  ASSERT_TRUE(mkdir_recursive(path.c_str(), 0755));
  write_file(scratch / "p/keep", "");
  // Starting at the full length means starting with r itself. Depth 5 would reach above p, but r
  // and q go and p still holds "keep", so the result is -1 and the two removals stand.
  const int position = static_cast<int>(path.size());
  EXPECT_EQ(directory_util::rec_clean_up(path.c_str(), 5, position), -1);
  EXPECT_FALSE(exists_nofollow(scratch / "p/q"));
  EXPECT_TRUE(exists_nofollow(scratch / "p/keep"));
}

}  // namespace
