// A child's limit counts its own time: waits for a processor on a loaded
// machine are not the child's doing, while a child that hangs waits for
// none and meets its limit as on a quiet machine.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/machine_speed.h"

namespace peer_deadline_test {
namespace {

TEST(PeerDeadline, AChildKeptWaitingIsNotKilledAndAHungOneIs) {
  if (!std::ifstream("/proc/self/schedstat")) {
    GTEST_SKIP() << "this kernel keeps no scheduler statistics";
  }
  const std::string core = std::to_string(quarlo_test::first_allowed_core());
  // Three spinners on one core, grandchildren of the test (their own waits
  // are not a child's).
  quarlo_test::BackgroundProcess spinners;
  ASSERT_TRUE(spinners.start(
      {"sh", "-c", "for i in 1 2 3; do taskset -c " + core + " perl -e '1 while 1' & done; wait"}));

  // 0.7 s of processor time on that core takes the child 2.8 s or more:
  // within a 2-s limit of its own time, not of the clock's. The loop counts
  // system time too: asking for the times is a system call each turn, and
  // on a loaded machine that took more than the user time it counted.
  quarlo_test::RunOptions options;
  options.timeout_seconds = 2;
  const quarlo_test::RunResult kept_waiting = quarlo_test::run_program(
      {"taskset", "-c", core, "perl", "-e", "1 while do { my @t = times; $t[0] + $t[1] < 0.7 }"},
      options);
  EXPECT_EQ(0, kept_waiting.exit_status) << kept_waiting.err;

  options.timeout_seconds = 1;
  quarlo_test::RunResult hung;
  EXPECT_NONFATAL_FAILURE(hung = quarlo_test::run_program({"sleep", "30"}, options),
                          "killed after 1 s of its own time");
  EXPECT_EQ(128 + 9, hung.exit_status);
}

}  // namespace
}  // namespace peer_deadline_test
