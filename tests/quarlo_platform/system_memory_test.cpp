/*
 * Reads the host's memory total, checks the parser behind /proc/meminfo on fixed texts, and swaps
 * the source of the figures. The first test compares against sysinfo, so it holds on a machine of
 * any size. The replaced source serves later queries too, so the last test has to take it out
 * again.
 */
#include "quarlo_platform/system_info/system_memory.h"

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

namespace {

TEST(PlatformSystemMemory, HostTotalAgreesWithTheKernelsOwnCount) {
  quarlo_platform::MemoryStatus status{};
  ASSERT_TRUE(quarlo_platform::query_memory_status(status));
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // totalram counts units of mem_unit bytes. It is widened first so the product is formed in 64
  // bits.
  const uint64_t kernel_total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  // Both read the same kernel figure; /proc/meminfo rounds it to whole kB.
  EXPECT_LE(status.total_physical_bytes, kernel_total);
  // Rounding down to kB loses at most 1023 bytes.
  EXPECT_GT(status.total_physical_bytes + 1024, kernel_total);
}

TEST(PlatformSystemMemory, MeminfoTotalLineIsReadStrictly) {
  const struct {
    const char* text;
    bool ok;
    uint64_t kilobytes;
  } cases[] = {
      {"MemTotal:       16314440 kB\nMemFree: 1 kB\n", true, 16314440},
      {"Other: 5 kB\nMemTotal: 262144 kB\n", true, 262144},
      {"MemTotal:\t7 kB", true, 7},
      {"MemFree: 5 kB\n", false, 0},
      {"MemTotal: kB\n", false, 0},
      {"MemTotal: 12 MB\n", false, 0},
      {"MemTotal: 99999999999999999999999 kB\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t kilobytes = 0;
    EXPECT_EQ(quarlo_platform::parse_meminfo_total_kb(c.text, kilobytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(kilobytes, c.kilobytes) << c.text;
    }
  }
}

TEST(PlatformSystemMemory, ReplacedSourceAnswersUntilRemoved) {
  quarlo_platform::replace_memory_status_source([](quarlo_platform::MemoryStatus& status) {
    status.total_physical_bytes = uint64_t{256} << 20;
    return true;
  });
  quarlo_platform::MemoryStatus status{};
  ASSERT_TRUE(quarlo_platform::query_memory_status(status));
  EXPECT_EQ(status.total_physical_bytes, uint64_t{256} << 20);

  // A null source brings back the host's own figures.
  quarlo_platform::replace_memory_status_source(nullptr);
  ASSERT_TRUE(quarlo_platform::query_memory_status(status));
  EXPECT_NE(status.total_physical_bytes, uint64_t{256} << 20);
}

}  // namespace
