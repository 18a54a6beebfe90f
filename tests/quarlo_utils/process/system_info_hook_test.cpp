/*
 * Checks that the hook table is null until installed and that the caller's own table is handed
 * back.
 */
#include "quarlo_utils/process/system_info_hook.h"

#include <gtest/gtest.h>

namespace {

using namespace quarlo;

const char* fixed_arch() { return "TESTARCH"; }

TEST(SystemInfoHook, EmptyWithoutTheLibraryAndFilledWhenInstalled) {
  // This program does not link the system-information library.
  EXPECT_EQ(system_info(), nullptr);
  SystemInfoHooks hooks{};
  hooks.arch_name = fixed_arch;
  install_system_info(&hooks);
  ASSERT_EQ(system_info(), &hooks);
  EXPECT_STREQ(system_info()->arch_name(), "TESTARCH");
  // Must come before hooks, a local, goes out of scope.
  install_system_info(nullptr);
  EXPECT_EQ(system_info(), nullptr);
}

}  // namespace
