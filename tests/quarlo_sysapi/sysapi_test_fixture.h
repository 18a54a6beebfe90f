// Every system-information test starts and ends with no knobs, empty caches
// and the host's own sources.
#pragma once

#include <gtest/gtest.h>

#include "quarlo_platform/system_info/cpu_topology.h"
#include "quarlo_platform/system_info/network_interfaces.h"
#include "quarlo_platform/system_info/os_version.h"
#include "quarlo_platform/system_info/system_memory.h"
#include "quarlo_sysapi/sysapi_reset.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo_test {

// Test files give this class an alias, which becomes the name of their suite.
class SysapiTest : public ::testing::Test {
 protected:
  // Resetting on both sides protects a test from state left by others, and protects the others
  // from its own.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

 private:
  // A null source puts the host's own back. The caches must be emptied too, or answers from a
  // replaced source would outlive it.
  static void reset() {
    quarlo::clear_config_knobs();
    quarlo::sysapi_reset_caches();
    quarlo_platform::replace_memory_status_source(nullptr);
    quarlo_platform::replace_processor_core_source(nullptr);
    quarlo_platform::replace_os_version_source(nullptr);
    quarlo_platform::replace_network_interface_source(nullptr);
    quarlo_platform::reset_network_interface_query_count();
  }
};

}  // namespace quarlo_test
