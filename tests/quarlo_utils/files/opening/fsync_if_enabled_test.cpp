/*
 * Checks the switch around fsync and the timing statistics kept for each flush. The switch and the
 * statistics are shared by the whole process, and the expected values assume that no flush was
 * counted before the test began.
 */
#include "quarlo_utils/files/opening/fsync_if_enabled.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using quarlo::fsync_statistics;

class FsyncIfEnabled : public testing::Test {
 protected:
  void SetUp() override {
    fd = open((dir / "data").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
  }
  void TearDown() override {
    close(fd);
    // Switched back on because one test turns it off for the whole process.
    quarlo::set_fsync_enabled(true);
  }
  quarlo_test::TempDir dir;
  int fd = -1;
};

TEST_F(FsyncIfEnabled, SwitchedOffItFlushesAndCountsNothing) {
  const quarlo::FsyncStatistics before = fsync_statistics;
  quarlo::set_fsync_enabled(false);
  EXPECT_EQ(quarlo::fsync_if_enabled(fd), 0);
  // Descriptor -1 would fail if it were flushed, so a result of 0 proves the call was skipped.
  EXPECT_EQ(quarlo::fsync_data_if_enabled(-1), 0);  // not even tried
  EXPECT_EQ(fsync_statistics.count, before.count);
  // The extremes start at opposite ends of the range, so that the first timing replaces both.
  EXPECT_EQ(fsync_statistics.max, -DBL_MAX);
  EXPECT_EQ(fsync_statistics.min, DBL_MAX);
}

TEST_F(FsyncIfEnabled, SwitchedOnItFlushesAndTimesEveryCallAlsoFailures) {
  EXPECT_TRUE(quarlo::fsync_enabled());
  EXPECT_EQ(quarlo::fsync_if_enabled(fd), 0);
  EXPECT_EQ(quarlo::fsync_data_if_enabled(-1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fsync_statistics.count, 2);
  EXPECT_GE(fsync_statistics.min, 0);
  EXPECT_GE(fsync_statistics.max, fsync_statistics.min);
  // With exactly two samples one is the minimum and the other the maximum. Times of 0.002 and
  // 0.005 would give a sum of 0.007 and a sum of squares of 0.000029.
  EXPECT_NEAR(fsync_statistics.sum, fsync_statistics.min + fsync_statistics.max, 1e-12);
  EXPECT_NEAR(
      fsync_statistics.sum_of_squares,
      fsync_statistics.min * fsync_statistics.min + fsync_statistics.max * fsync_statistics.max,
      1e-12);
}

}  // namespace
