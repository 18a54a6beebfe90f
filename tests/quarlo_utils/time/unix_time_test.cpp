#include "quarlo_utils/time/unix_time.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

TEST(UnixTimeUsec, AgreesWithTheSystemClock) {
  // time() reads the coarse clock, which may lag the precise one by a tick across a second
  // boundary; compare against the precise clock itself.
  const auto now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now_seconds();
  int usec = -1;
  const int64_t seconds = quarlo::unix_time_usec(usec);
  const int64_t after = now_seconds();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(usec, 0);
  EXPECT_LE(usec, 999999);
}

}  // namespace
