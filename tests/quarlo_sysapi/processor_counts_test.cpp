/*
 * Checks how cores and logical processors are counted, from the bits of one mask through lists of
 * core records to detection with a replaceable topology source and the cached counts. Impossible
 * or failed answers end the process with code 4, so those cases use EXPECT_EXIT, which runs the
 * call in a child process and lets the test go on.
 */
#include "quarlo_sysapi/processor_counts.h"

#include <unistd.h>

#include "tests/quarlo_sysapi/sysapi_test_fixture.h"

namespace {

using namespace quarlo;
using quarlo_platform::ProcessorCoreRecord;
using quarlo_platform::TopologyAnswer;
using ProcessorCounts = quarlo_test::SysapiTest;

TEST_F(ProcessorCounts, CountMaskBits) {
  const struct {
    uint64_t mask;
    // The full mask and the one with just bit 63 set check that the upper half of the 64-bit value
    // is counted too.
    int bits;
  } cases[] = {{0, 0}, {1, 1}, {0b1011, 3}, {~uint64_t{0}, 64}, {uint64_t{1} << 63, 1}};
  for (const auto& c : cases) EXPECT_EQ(count_mask_bits(c.mask), c.bits) << c.mask;
}

TEST_F(ProcessorCounts, CoreRecordsAreCounted) {
  // A core with the threading flag adds the set bits of all its masks, and one without it adds 1.
  // In the second case 0xFF adds 1 and 0x300 adds 2, which makes 3 logical processors on 2 cores.
  const struct {
    const char* what;
    std::vector<ProcessorCoreRecord> records;
    int cores;
    int logical;
  } cases[] = {
      {"two cores with two threads each", {{true, {0b0011}}, {true, {0b1100}}}, 2, 4},
      {"a core without the threading flag counts once whatever its mask",
       {{false, {0xFF}}, {true, {0x300}}},
       2,
       3},
      {"a threading core spread over two groups", {{true, {0x1, 0x1}}}, 1, 2},
      {"a core with no mask at all", {{false, {}}}, 1, 1},
  };
  for (const auto& c : cases) {
    // Starting at -1, which no case expects, exposes a count that was never written.
    int cores = -1;
    int logical = -1;
    sysapi_count_core_records(c.records, &cores, &logical);
    EXPECT_EQ(cores, c.cores) << c.what;
    EXPECT_EQ(logical, c.logical) << c.what;
  }
  // Either count may be left out.
  const std::vector<ProcessorCoreRecord> one{{true, {0b11}}};
  int logical = 0;
  sysapi_count_core_records(one, nullptr, &logical);
  EXPECT_EQ(logical, 2);
}

TEST_F(ProcessorCounts, CoreRecordsUpToTheQueryLimitAreAccepted) {
  // 48 bytes a record: 218453 fit in 10 MiB, one more does not.
  std::vector<ProcessorCoreRecord> records(218453, ProcessorCoreRecord{false, {1}});
  // 218453 records take 10485744 bytes, within the limit of 10485760; one more makes 10485792, the
  // figure in the message.
  int cores = 0;
  sysapi_count_core_records(records, &cores, nullptr);
  EXPECT_EQ(cores, 218453);
  records.push_back(ProcessorCoreRecord{false, {1}});
  EXPECT_EXIT(sysapi_count_core_records(records, &cores, nullptr), ::testing::ExitedWithCode(4),
              "Error: Failed to determine space for SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX : "
              "10485792 needed");
}

TEST_F(ProcessorCounts, BrokenTopologiesEndTheProcess) {
  quarlo_platform::replace_processor_core_source([](std::vector<ProcessorCoreRecord>&, int&) {
    return TopologyAnswer::Answered;  // answered, but with no cores
  });
  // Both counts are left out here, yet the topology is still checked and the process still ends.
  EXPECT_EXIT(sysapi_detect_cpus(nullptr, nullptr), ::testing::ExitedWithCode(4),
              "Error: Failed to determine space for SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX : 0 "
              "needed");
  // The error number set here must turn up at the end of the message.
  quarlo_platform::replace_processor_core_source([](std::vector<ProcessorCoreRecord>&, int& error) {
    error = 5;
    return TopologyAnswer::Failed;
  });
  EXPECT_EXIT(sysapi_detect_cpus(nullptr, nullptr), ::testing::ExitedWithCode(4),
              "Error: Failed to call GetLogicalProcessorInformationEx: 5");
}

// An unavailable topology, unlike a failed one, does not end the process; with no core records to
// tell them apart, both counts take the same value.
TEST_F(ProcessorCounts, WithoutTopologyBothCountsAreTheOnlineProcessors) {
  quarlo_platform::replace_processor_core_source(
      [](std::vector<ProcessorCoreRecord>&, int&) { return TopologyAnswer::NotAvailable; });
  int cores = 0;
  int logical = 0;
  sysapi_detect_cpus(&cores, &logical);
  EXPECT_EQ(cores, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(logical, sysconf(_SC_NPROCESSORS_ONLN));
}

TEST_F(ProcessorCounts, HostCountsAgreeWithTheOnlineProcessors) {
  int cores = 0;
  int logical = 0;
  sysapi_cpu_counts(&cores, &logical);
  EXPECT_EQ(logical, sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(cores, 1);
  // Each core adds at least one logical processor, so there can never be more cores than logical
  // processors.
  EXPECT_LE(cores, logical);
}

int topology_queries = 0;
TopologyAnswer counted_two_by_two(std::vector<ProcessorCoreRecord>& records, int&) {
  ++topology_queries;
  records = {{true, {0b0011}}, {true, {0b1100}}};
  return TopologyAnswer::Answered;
}

TEST_F(ProcessorCounts, CountsAreDetectedOnceUntilForgotten) {
  topology_queries = 0;
  quarlo_platform::replace_processor_core_source(counted_two_by_two);
  int cores = 0;
  int logical = 0;
  sysapi_cpu_counts(&cores, nullptr);
  // One detection keeps both counts, so asking for the other one later, or for neither, makes no
  // new query.
  sysapi_cpu_counts(nullptr, &logical);
  sysapi_cpu_counts(nullptr, nullptr);
  EXPECT_EQ(cores, 2);
  EXPECT_EQ(logical, 4);
  EXPECT_EQ(topology_queries, 1);
  // Forgetting drops the kept counts, and the next call has to ask the source a second time.
  sysapi_forget_cpu_counts();
  sysapi_cpu_counts(&cores, &logical);
  EXPECT_EQ(topology_queries, 2);
}

}  // namespace
