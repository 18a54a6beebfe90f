/*
 * Checks the processor topology query both against the host and with a source put in its place,
 * and feeds the processor list parser good and bad text. The host test ties the masks of the cores
 * to the online processor count and to sysconf. The last test swaps the source, asks through the
 * same query call, then passes nullptr so that the substitute stops answering for whatever runs
 * next in the process.
 */
#include "quarlo_platform/system_info/cpu_topology.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Sums the set bits over the groups, so masks {0x3, 0x1} count as three logical processors.
int bits_in(const quarlo_platform::ProcessorCoreRecord& core) {
  int bits = 0;
  for (uint64_t mask : core.group_masks) bits += __builtin_popcountll(mask);
  return bits;
}

TEST(PlatformCpuTopology, HostCoresCoverEveryOnlineProcessorOnce) {
  std::vector<quarlo_platform::ProcessorCoreRecord> cores;
  int error = -1;
  const auto answer = quarlo_platform::query_processor_cores(cores, error);
  if (answer == quarlo_platform::TopologyAnswer::NotAvailable) {
    GTEST_SKIP() << "this host does not describe its processor topology";
  }
  ASSERT_EQ(answer, quarlo_platform::TopologyAnswer::Answered) << "error " << error;
  ASSERT_FALSE(cores.empty());
  std::vector<uint64_t> seen;
  int logical = 0;
  for (const auto& core : cores) {
    const int threads = bits_in(core);
    EXPECT_GE(threads, 1);
    EXPECT_EQ(core.simultaneous_threads, threads > 1);
    logical += threads;
    // Cores may carry group lists of different lengths, so this grows to the longest one met, with
    // new groups starting empty.
    if (seen.size() < core.group_masks.size()) seen.resize(core.group_masks.size(), 0);
    for (size_t group = 0; group < core.group_masks.size(); ++group) {
      EXPECT_EQ(seen[group] & core.group_masks[group], 0u) << "a processor in two cores";
      seen[group] |= core.group_masks[group];
    }
  }
  // Overlaps are caught above, so an equal total means that no online processor was left out.
  EXPECT_EQ(logical, quarlo_platform::online_processor_count());
  EXPECT_EQ(quarlo_platform::online_processor_count(), sysconf(_SC_NPROCESSORS_ONLN));
}

// Accepted lists come out sorted and without duplicates: "3,1-2,1" gives {1, 2, 3}. Empty text is
// a valid, empty list.
TEST(PlatformCpuTopology, ProcessorListsParseAndBadOnesAreRefused) {
  const struct {
    const char* text;
    bool ok;
    std::vector<unsigned> processors;
  } cases[] = {
      {"0-3\n", true, {0, 1, 2, 3}},
      {"0,2,4-5", true, {0, 2, 4, 5}},
      {"7", true, {7}},
      {"3,1-2,1", true, {1, 2, 3}},
      {"", true, {}},
      {"3-1", false, {}},
      {"1,", false, {}},
      {"a", false, {}},
      {"1 2", false, {}},
      {"0-4000000000", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> processors;
    EXPECT_EQ(quarlo_platform::parse_processor_list(c.text, processors), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(processors, c.processors) << c.text;
    }
  }
}

TEST(PlatformCpuTopology, ReplacedSourceAnswersUntilRemoved) {
  quarlo_platform::replace_processor_core_source(
      [](std::vector<quarlo_platform::ProcessorCoreRecord>&, int& error) {
        error = 13;
        return quarlo_platform::TopologyAnswer::Failed;
      });
  // Starts with three stale records, so the empty check below proves that a failed query clears
  // the caller's vector.
  std::vector<quarlo_platform::ProcessorCoreRecord> cores(3);
  int error = 0;
  EXPECT_EQ(quarlo_platform::query_processor_cores(cores, error),
            quarlo_platform::TopologyAnswer::Failed);
  EXPECT_EQ(error, 13);
  EXPECT_TRUE(cores.empty());
  quarlo_platform::replace_processor_core_source(nullptr);
  EXPECT_NE(quarlo_platform::query_processor_cores(cores, error),
            quarlo_platform::TopologyAnswer::Failed);
}

}  // namespace
