#include "quarlo_sysapi/physical_memory.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "quarlo_sysapi/sysapi_settings.h"
#include "tests/quarlo_sysapi/sysapi_test_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;
using PhysicalMemory = quarlo_test::SysapiTest;

// The machine the memory tests describe.
uint64_t described_bytes = 0;
bool describe_machine(quarlo_platform::MemoryStatus& status) {
  status.total_physical_bytes = described_bytes;
  return true;
}
bool machine_cannot_tell(quarlo_platform::MemoryStatus&) { return false; }

TEST_F(PhysicalMemory, DetectedMemoryIsMemTotalInMebibytes) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  long long kilobytes = -1;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemTotal:", 0) == 0) std::istringstream(line.substr(9)) >> kilobytes;
  }
  ASSERT_GT(kilobytes, 0);
  EXPECT_EQ(sysapi_detect_memory_mb(), kilobytes / 1024);
  EXPECT_EQ(sysapi_detected_memory_mb(), kilobytes / 1024);
}

TEST_F(PhysicalMemory, UsableMemoryFromSettingsAndTheMachine) {
  const struct {
    const char* memory;    // MEMORY, null when not set
    const char* reserved;  // RESERVED_MEMORY, null when not set
    uint64_t machine_mb;
    int usable;
  } cases[] = {
      {nullptr, "512", 256, 0},      // the reservation exceeds the machine
      {"4096", "-1024", 256, 5120},  // a negative reservation adds
      {nullptr, nullptr, 256, 256},
      {"0", "100", 1000, 900},  // MEMORY 0 means detect
      {"2147483647", "-1024", 256, INT_MAX},
      {nullptr, nullptr, uint64_t{1} << 40, INT_MAX},  // a petabyte machine still fits
  };
  quarlo_platform::replace_memory_status_source(describe_machine);
  for (const auto& c : cases) {
    clear_config_knobs();
    sysapi_reset_caches();
    if (c.memory) insert_config_knob("MEMORY", c.memory);
    if (c.reserved) insert_config_knob("RESERVED_MEMORY", c.reserved);
    described_bytes = c.machine_mb << 20;
    EXPECT_EQ(sysapi_usable_memory_mb(), c.usable)
        << (c.memory ? c.memory : "-") << " " << (c.reserved ? c.reserved : "-");
  }
}

TEST_F(PhysicalMemory, UnknownMemoryStaysNegativeWhateverIsReserved) {
  quarlo_platform::replace_memory_status_source(machine_cannot_tell);
  insert_config_knob("RESERVED_MEMORY", "-1024");
  EXPECT_EQ(sysapi_detect_memory_mb(), -1);
  EXPECT_EQ(sysapi_usable_memory_mb(), -1);
}

TEST_F(PhysicalMemory, SettingsAreReadOnceAndLogTheirDefaults) {
  quarlo_test::LogCapture log;
  log.clear();
  quarlo_platform::replace_memory_status_source(describe_machine);
  described_bytes = uint64_t{2048} << 20;
  insert_config_knob("RESERVED_DISK", "3");
  insert_config_knob("COUNT_HYPERTHREAD_CPUS", "false");
  EXPECT_EQ(sysapi_usable_memory_mb(), 2048);
  const std::vector<std::string> lines = log.lines();
  // MEMORY has no compiled-in default; the other settings' defaults answer
  // for them, so they are not undefined.
  for (const char* expected : {"MEMORY is undefined, using default value of 0"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_EQ(sysapi_settings().reserved_disk, 3 * 1024);
  EXPECT_FALSE(sysapi_settings().count_hyperthread_cpus);
  EXPECT_TRUE(sysapi_settings().get_loadavg);

  // Later changes are not seen until the settings are read again; then a
  // COUNT_HYPERTHREAD_CPUS set to nothing falls back to its compiled-in
  // default, true.
  insert_config_knob("MEMORY", "100");
  config_put_knob("COUNT_HYPERTHREAD_CPUS", nullptr);
  EXPECT_EQ(sysapi_usable_memory_mb(), 2048);
  sysapi_read_settings();
  EXPECT_EQ(sysapi_usable_memory_mb(), 100);
  EXPECT_TRUE(sysapi_settings().count_hyperthread_cpus);
}

TEST_F(PhysicalMemory, NegativeMemorySettingEndsTheProcess) {
  insert_config_knob("MEMORY", "-5");
  EXPECT_EXIT(sysapi_usable_memory_mb(), ::testing::ExitedWithCode(4),
              "MEMORY in the quarlo configuration is too low \\(-5\\)\\.  Please set it to an "
              "integer in the range 0 to 2147483647 \\(default 0\\)\\.");
}

}  // namespace
