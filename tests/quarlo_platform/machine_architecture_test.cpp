/*
 * Checks how processor architecture numbers are derived from machine names: a fixed table pins the
 * mapping, and the host's own number must equal that mapping applied to the name uname reports.
 */
#include "quarlo_platform/system_info/machine_architecture.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace {

TEST(PlatformMachineArchitecture, MachineNamesMapToTheirNumbers) {
  const struct {
    const char* machine;
    uint16_t number;
  } cases[] = {
      {"x86_64", 9},
      {"i686", 0},
      {"i386", 0},
      {"aarch64", 12},
      {"armv7l", 5},
      {"ia64", 6},
      {"mips64", 1},
      {"alpha", 2},
      {"ppc64le", 3},
      {"sh4", 4},
      {"s390x", quarlo_platform::kUnknownProcessorArchitecture},
      {"riscv64", quarlo_platform::kUnknownProcessorArchitecture},
      {"", quarlo_platform::kUnknownProcessorArchitecture},
      {nullptr, quarlo_platform::kUnknownProcessorArchitecture},
  };
  for (const auto& c : cases) {
    // A null name is one of the cases, so the failure text swaps in "(null)" rather than stream a
    // null char pointer.
    EXPECT_EQ(quarlo_platform::processor_architecture_of_machine(c.machine), c.number)
        << (c.machine ? c.machine : "(null)");
  }
}

TEST(PlatformMachineArchitecture, NativeNumberIsTheHostMachines) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(quarlo_platform::native_processor_architecture(),
            quarlo_platform::processor_architecture_of_machine(names.machine));
}

}  // namespace
