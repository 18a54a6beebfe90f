/*
 * Checks the wrapper that examines a file by path or by descriptor and keeps the outcome, the
 * errno and the name of the call it used. Construction normally does the lookup at once;
 * descriptor 0 and an object without a target are the exceptions.
 */
#include "quarlo_utils/files/opening/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

TEST(FileStatusCall, PathDescriptorAndNothing) {
  TempDir dir;
  quarlo_test::write_file(dir / "f", "12345");
  FileStatus by_path((dir / "f").c_str());
  EXPECT_TRUE(by_path.IsValid());
  EXPECT_EQ(by_path.GetBuf().size, 5);
  EXPECT_STREQ(by_path.GetStatFn(), "_stati64");

  FileStatus missing((dir / "missing").c_str());
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.GetErrno(), ENOENT);

  const int fd = open((dir / "f").c_str(), O_RDONLY);
  FileStatus by_fd(fd);
  EXPECT_TRUE(by_fd.IsValid());
  EXPECT_STREQ(by_fd.GetStatFn(), "_fstati64");
  close(fd);

  FileStatus empty;
  // With neither path nor descriptor there is nothing to call, hence the separate code -3 and no
  // function name.
  EXPECT_EQ(empty.Stat(), -3);
  EXPECT_EQ(empty.GetStatFn(), nullptr);
  EXPECT_FALSE(empty.HasTarget());
}

TEST(FileStatusCall, DescriptorZeroIsExaminedOnlyWhenAsked) {
  // Descriptor 0 is accepted as a target but left unexamined by the constructor, so IsValid()
  // stays false until Stat() is called.
  FileStatus status(0);
  EXPECT_FALSE(status.IsValid());
  EXPECT_TRUE(status.HasTarget());
  EXPECT_EQ(status.Stat(), 0);
  EXPECT_TRUE(status.IsValid());
}

}  // namespace
