// The library's start-up object fills the runtime's hook before main.
#include "quarlo_utils/process/system_info_hook.h"

#include "quarlo_sysapi/architecture.h"
#include "quarlo_sysapi/opsys_names.h"
#include "quarlo_sysapi/physical_memory.h"
#include "quarlo_sysapi/processor_counts.h"
#include "tests/quarlo_sysapi/sysapi_test_fixture.h"

namespace {

using namespace quarlo;
using SysapiStartup = quarlo_test::SysapiTest;

// A single scripted interface makes the size and content of the list predictable on any host.
bool one_interface(std::vector<quarlo_platform::HostInterface>& interfaces, int&) {
  interfaces = {{"lo", quarlo_platform::InterfaceAddressFamily::IPv4, "127.0.0.1", true}};
  return true;
}

TEST_F(SysapiStartup, StartupObjectInstallsTheLibrarysAnswers) {
  // The test installs nothing itself: the hook must already be filled, and must still be there
  // after the fixture's reset.
  const SystemInfoHooks* info = system_info();
  ASSERT_NE(info, nullptr);
  // Each answer is compared with a direct call to the library, because most of the values depend
  // on the host.
  EXPECT_STREQ(info->arch_name(), sysapi_arch_name());
  EXPECT_STREQ(info->opsys(), "WINDOWS");
  EXPECT_STREQ(info->opsys_legacy(), "UNKNOWN");
  EXPECT_EQ(info->opsys_short_name(), get_OpSysShortName());
  EXPECT_EQ(info->opsys_ver(), get_OpSysVer());
  EXPECT_EQ(info->detected_memory_mb(), sysapi_detect_memory_mb());
  int cores = 0;
  int logical = 0;
  info->cpu_counts(&cores, &logical);
  int expected_cores = 0;
  int expected_logical = 0;
  sysapi_cpu_counts(&expected_cores, &expected_logical);
  EXPECT_EQ(cores, expected_cores);
  EXPECT_EQ(logical, expected_logical);

  // The source is replaced just before the device calls, so the counter can tell cached answers
  // from new ones: two calls, one query.
  quarlo_platform::replace_network_interface_source(one_interface);
  std::vector<NetInterfaceRecord> list;
  ASSERT_TRUE(info->network_devices_cached(list, true, true));
  ASSERT_TRUE(info->network_devices_cached(list, true, true));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 1u);
  // Forgetting through the hook must empty the same cache that the hook's listing reads, which the
  // second query proves.
  info->forget_network_devices();
  ASSERT_TRUE(info->network_devices_cached(list, true, true));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 2u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, "127.0.0.1");
}

}  // namespace
