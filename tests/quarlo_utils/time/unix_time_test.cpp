#include "quarlo_utils/time/unix_time.h"

#include <ctime>

#include <gtest/gtest.h>

namespace {

TEST(UnixTimeUsec, AgreesWithTheSystemClock) {
  const time_t before = time(nullptr);
  int usec = -1;
  const int64_t seconds = quarlo::unix_time_usec(usec);
  const time_t after = time(nullptr);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(usec, 0);
  EXPECT_LE(usec, 999999);
}

}  // namespace
