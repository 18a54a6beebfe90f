// A proxy whose ancestor's daemon has gone waits a second for it to come
// back after each failed exchange, and after 5 failures ends the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarlo_procd/proc_family_proxy.h"
#include "tests/quarlo_procd/real_core_world.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ProcFamilyProxySlow, AnInheritedDaemonThatIsGoneEndsTheProcessAfterFiveTries) {
  quarlo_test::TempDir root;
  setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
  setenv("QUARLO_PROCD_ADDRESS_BASE", "//./pipe/procd_pipe", 1);
  setenv("QUARLO_PROCD_ADDRESS", "//./pipe/procd_pipe.gone", 1);
  EXPECT_EXIT(
      {
        quarlo_test::RealCoreWorld world;
        quarlo::ProcFamilyProxy proxy("STARTD");
        quarlo::FamilyUsage usage{};
        proxy.get_usage(1, usage, false);
      },
      testing::ExitedWithCode(4), "unable to restart the ProcD after several tries");
}

}  // namespace
