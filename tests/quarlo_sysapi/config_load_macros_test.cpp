// The facts a configuration load detects, with the system-information
// library answering from this host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quarlo_sysapi/architecture.h"
#include "quarlo_sysapi/opsys_names.h"
#include "quarlo_sysapi/physical_memory.h"
#include "quarlo_sysapi/processor_counts.h"
#include "quarlo_sysapi/sysapi_reset.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/config_load_world.h"

namespace quarlo {
namespace {

std::string knob(const char* name) {
  // What the load put in the table, whether the name has a row or not.
  OwnedCString value(config_string_any(name));
  return value ? value.get() : "<unset>";
}

class ConfigLoadMacros : public ::testing::Test {
 protected:
  void SetUp() override { sysapi_reset_caches(); }
  void TearDown() override { sysapi_reset_caches(); }

  // The host's own interfaces, with this machine's loopback chosen.
  quarlo_test::ConfigLoadWorld world{false};
};

TEST_F(ConfigLoadMacros, PlatformAndSpecialMacrosHoldTheHostsValues) {
  world.use_global("NETWORK_INTERFACE = 127.0.0.1\nMEMORY = 1234\nRESERVED_MEMORY = 34\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("ARCH"), sysapi_arch_name());
  EXPECT_EQ(knob("UNAME_ARCH"), knob("ARCH"));
  EXPECT_EQ(knob("OPSYS"), get_OpSys());
  EXPECT_EQ(knob("OPSYSLEGACY"), get_OpSysLegacy());
  int cores = 0;
  int logical = 0;
  sysapi_cpu_counts(&cores, &logical);
  EXPECT_EQ(knob("DETECTED_CPUS"), std::to_string(logical));
  EXPECT_EQ(knob("DETECTED_CORES"), std::to_string(logical));
  EXPECT_EQ(knob("DETECTED_PHYSICAL_CPUS"), std::to_string(cores));
  EXPECT_EQ(knob("DETECTED_MEMORY"), std::to_string(sysapi_detect_memory_mb()));
  EXPECT_EQ(knob("PID"), std::to_string(getpid()));
  EXPECT_EQ(knob("REAL_UID"), std::to_string(getuid()));
  EXPECT_EQ(knob("HOSTNAME"), "testhost");
  EXPECT_EQ(knob("FULL_HOSTNAME"), "testhost.example.org");
  EXPECT_EQ(knob("IP_ADDRESS"), "127.0.0.1");
  EXPECT_EQ(knob("IPV4_ADDRESS"), "127.0.0.1");
  // The memory settings were read after the files, not from the empty
  // table the platform macros met.
  EXPECT_EQ(sysapi_usable_memory_mb(), 1200);
}

TEST_F(ConfigLoadMacros, CoresStandForProcessorsWhenHyperthreadsDoNotCount) {
  world.use_global("COUNT_HYPERTHREAD_CPUS = false\n");
  ASSERT_TRUE(load_config(0));
  int cores = 0;
  sysapi_cpu_counts(&cores, nullptr);
  EXPECT_EQ(knob("DETECTED_CPUS"), std::to_string(cores));
}

}  // namespace
}  // namespace quarlo
