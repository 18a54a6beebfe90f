// A credential wait with its real one-second pauses: a completion file that
// the monitor writes part-way through ends the wait early.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarlo_utils/secrets/credmon_interface.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;

TEST(CredmonWait, AFileAppearingDuringTheWaitEndsIt) {
  reset_credmon_for_tests();
  quarlo_test::TempDir dir;
  CredmonWaitProbe probe;
  set_credmon_wait_probe(&probe);
  std::thread monitor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    quarlo_test::write_file(dir.file("CREDMON_COMPLETE"), "");
  });
  const bool completed = credmon_wait_for_completion(credmon_type_OAUTH, dir.path().c_str(), 3);
  monitor.join();
  set_credmon_wait_probe(nullptr);
  EXPECT_TRUE(completed);
  // Found after one or two pauses, never after the whole wait.
  EXPECT_GE(probe.sleeps, 1);
  EXPECT_LE(probe.sleeps, 3);
  EXPECT_EQ(probe.file_tests, probe.sleeps + 1);
}

}  // namespace
