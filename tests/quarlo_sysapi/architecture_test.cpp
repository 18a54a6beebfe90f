/*
 * Checks the names given to processor architecture numbers, then that the running host's name is
 * the one its own number maps to.
 */
#include "quarlo_sysapi/architecture.h"

#include <sys/utsname.h>

#include <cstring>

#include "quarlo_platform/system_info/machine_architecture.h"
#include "tests/quarlo_sysapi/sysapi_test_fixture.h"

namespace {

using namespace quarlo;

// Named numbers run from 0 to 10; 11, 12 and the 16-bit maximum 0xFFFF lie outside and must give
// "unknown".
TEST(SysapiArchitecture, NumbersNameTheirArchitectures) {
  const struct {
    uint16_t number;
    const char* name;
  } cases[] = {{0, "INTEL"},    {1, "MIPS"},        {2, "ALPHA"},          {3, "PPC"},
               {4, "SHX"},      {5, "ARM"},         {6, "IA64"},           {7, "ALPHA64"},
               {8, "MSIL"},     {9, "X86_64"},      {10, "IA32_ON_WIN64"}, {11, "unknown"},
               {12, "unknown"}, {0xFFFF, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(sysapi_arch_name_for(c.number), c.name) << c.number;
}

TEST(SysapiArchitecture, HostMachineIsNamed) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  const uint16_t number = quarlo_platform::processor_architecture_of_machine(names.machine);
  // The expected name is worked out separately, from the machine text of uname through its number,
  // so the two routes must agree.
  EXPECT_STREQ(sysapi_arch_name(), sysapi_arch_name_for(number));
  if (std::strcmp(names.machine, "x86_64") == 0) {
    EXPECT_STREQ(sysapi_arch_name(), "X86_64");
  }
}

}  // namespace
