/*
 * Reads performance data blocks for the process object and takes them apart to check their layout
 * and values. A block is fetched by retrying with a larger buffer, then walked from header to
 * object, counter definitions and instances, giving one set of counter bytes per pid. Tests look
 * counters up through the parsed definitions and compare them with the process table and the
 * clock. The fault and counter size hooks stay in force across queries, so the test that sets them
 * also puts them back.
 */
#include "quarlo_platform/processes/performance_data.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/processes/process_table.h"
#include "tests/support/held_children.h"

namespace {

using namespace quarlo_platform;

template <class T>
T record_at(const std::vector<unsigned char>& block, size_t offset) {
  // Copied out with memcpy because an offset in a byte vector need not be aligned for T.
  T value;
  EXPECT_LE(offset + sizeof(T), block.size());
  memcpy(&value, block.data() + offset, sizeof(T));
  return value;
}

// A whole block, the buffer grown until it fits.
std::vector<unsigned char> read_block() {
  std::vector<unsigned char> block(4096);
  for (int tries = 0; tries < 20; ++tries) {
    // Carries the buffer's capacity in and comes back as the bytes written, or as the size needed
    // when the buffer was too small.
    uint32_t size = static_cast<uint32_t>(block.size());
    const uint32_t code = query_performance_data("230", block.data(), &size);
    if (code == 0) {
      block.resize(size);
      return block;
    }
    EXPECT_EQ(code, kErrorMoreData);
    // Processes can start between two calls, so the reported size may already be short; the extra
    // 4096 bytes leave room. A reported 9000 makes the next buffer 13096 bytes.
    block.resize(size + 4096);
  }
  ADD_FAILURE() << "the block never fitted";
  return {};
}

// Every instance's counters, by the PID counter, walked as a reader would.
struct ParsedBlock {
  PerfDataBlock header;
  PerfObjectType object;
  std::vector<PerfCounterDefinition> definitions;
  // Raw bytes from the start of each instance's counter block, the point that counter offsets are
  // measured from.
  std::map<uint32_t, std::vector<unsigned char>> counters_by_pid;
  int instances = 0;
};

ParsedBlock parse(const std::vector<unsigned char>& block) {
  ParsedBlock parsed{};
  parsed.header = record_at<PerfDataBlock>(block, 0);
  const size_t object_at = parsed.header.header_length;
  parsed.object = record_at<PerfObjectType>(block, object_at);
  size_t at = object_at + parsed.object.header_length;
  for (uint32_t i = 0; i < parsed.object.num_counters; ++i) {
    parsed.definitions.push_back(record_at<PerfCounterDefinition>(block, at));
    // Steps by the length the record states rather than by sizeof, as the format allows records to
    // be longer than the struct.
    at += parsed.definitions.back().byte_length;
  }
  // Instances are found from the object's start by its definition length, not from where the loop
  // above stopped, so padding after the definitions would do no harm.
  at = object_at + parsed.object.definition_length;
  const PerfCounterDefinition pid_counter = parsed.definitions.at(kCounterProcessId);
  for (int i = 0; i < parsed.object.num_instances; ++i) {
    const auto instance = record_at<PerfInstanceDefinition>(block, at);
    EXPECT_EQ(instance.byte_length % 8, 0u);
    at += instance.byte_length;
    const auto counters = record_at<PerfCounterBlock>(block, at);
    // The block's byte length includes its own header, so the copy starts at the header and the
    // step below lands on the next instance.
    std::vector<unsigned char> bytes(block.begin() + at, block.begin() + at + counters.byte_length);
    const uint32_t pid = record_at<uint32_t>(bytes, pid_counter.counter_offset);
    EXPECT_EQ(parsed.counters_by_pid.count(pid), 0u) << "pid " << pid << " twice";
    parsed.counters_by_pid[pid] = bytes;
    at += counters.byte_length;
    ++parsed.instances;
  }
  // The lengths must add up to the whole block: a wrong length anywhere in the walk shows up here
  // as a gap or an overrun.
  EXPECT_EQ(at, block.size());
  return parsed;
}

uint64_t counter(const ParsedBlock& parsed, uint32_t pid, int position) {
  const PerfCounterDefinition& definition = parsed.definitions.at(position);
  const std::vector<unsigned char>& bytes = parsed.counters_by_pid.at(pid);
  // The definition decides the width, so 4-byte counters are widened and 8-byte ones are read
  // whole.
  return definition.counter_size == 8 ? record_at<uint64_t>(bytes, definition.counter_offset)
                                      : record_at<uint32_t>(bytes, definition.counter_offset);
}

TEST(PerformanceData, TheBlockHoldsOneProcessObjectWithAnInstancePerProcess) {
  quarlo_test::HeldChildren children;
  const pid_t child = children.spawn();
  ASSERT_GT(child, 0);
  const int64_t before = static_cast<int64_t>(time(nullptr));

  // Listings taken on both sides of the reading make the later check immune to processes that
  // start or end meanwhile.
  std::vector<ProcessId> listed_before;
  ASSERT_TRUE(list_process_ids(listed_before));
  const ParsedBlock parsed = parse(read_block());
  std::vector<ProcessId> listed_after;
  ASSERT_TRUE(list_process_ids(listed_after));
  // Four UTF-16 units of two bytes each, hence eight bytes compared.
  EXPECT_EQ(memcmp(parsed.header.signature, u"PERF", 8), 0);
  EXPECT_EQ(parsed.header.num_object_types, 1u);
  EXPECT_EQ(parsed.object.object_name_title_index, 230u);
  EXPECT_EQ(parsed.object.perf_freq, 10000000);
  // The sample time is a file time: seconds since 1601.
  const int64_t sampled = parsed.object.perf_time / 10000000 - 11644473600LL;
  // Ticks are 100 ns, so a perf_time of 116444736000000000 gives 11644473600 seconds, and 0 after
  // the subtraction: the Unix epoch. The margins allow for rounding and a slow run.
  EXPECT_GE(sampled, before - 1);
  EXPECT_LE(sampled, before + 5);

  ASSERT_GE(parsed.definitions.size(), 15u);
  const std::pair<int, uint32_t> required[] = {
      {kCounterTotalCpu, 8},     {kCounterUserCpu, 8},    {kCounterSystemCpu, 8},
      {kCounterVirtualBytes, 8}, {kCounterPageFaults, 4}, {kCounterWorkingSet, 8},
      {kCounterElapsedTime, 8},  {kCounterProcessId, 4},
  };
  for (const auto& [position, size] : required) {
    EXPECT_EQ(parsed.definitions[position].counter_size, size) << position;
  }

  // Every process there before and after the reading is in the block (others
  // may come and go meanwhile).
  for (const ProcessId pid : listed_before) {
    // The binary search relies on list_process_ids returning its ids in ascending order.
    if (std::binary_search(listed_after.begin(), listed_after.end(), pid)) {
      EXPECT_EQ(parsed.counters_by_pid.count(pid), 1u) << "pid " << pid;
    }
  }
  EXPECT_EQ(parsed.instances, static_cast<int>(parsed.counters_by_pid.size()));

  const uint32_t self = static_cast<uint32_t>(getpid());
  ASSERT_EQ(parsed.counters_by_pid.count(self), 1u);
  ASSERT_EQ(parsed.counters_by_pid.count(static_cast<uint32_t>(child)), 1u);
  EXPECT_EQ(counter(parsed, static_cast<uint32_t>(child), kCounterCreatingProcessId), self);
  EXPECT_GT(counter(parsed, self, kCounterVirtualBytes), 0u);
  EXPECT_GT(counter(parsed, self, kCounterWorkingSet), 0u);
  // Exact equality is possible because the three counters come from one block, not from separate
  // readings.
  EXPECT_EQ(counter(parsed, self, kCounterTotalCpu),
            counter(parsed, self, kCounterUserCpu) + counter(parsed, self, kCounterSystemCpu));
  // The start is the creation time the process table gives.
  uint64_t created = 0;
  int error = 0;
  ASSERT_TRUE(read_process_creation_time(static_cast<uint32_t>(child), created, error));
  // Despite its name, this counter holds the creation time itself, not a duration.
  EXPECT_EQ(counter(parsed, static_cast<uint32_t>(child), kCounterElapsedTime), created);
}

TEST(PerformanceData, ASmallBufferGetsTheSizeNeededAndIsLeftAlone) {
  // The fill pattern reveals any byte written by a call that should write nothing.
  std::vector<unsigned char> buffer(64, 0xEE);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(query_performance_data("230", buffer.data(), &size), kErrorMoreData);
  EXPECT_GT(size, 1000u);
  for (unsigned char byte : buffer) ASSERT_EQ(byte, 0xEE);

  uint32_t unknown = 64;
  EXPECT_EQ(query_performance_data("238", buffer.data(), &unknown), 2u);
  EXPECT_EQ(query_performance_data(nullptr, buffer.data(), &unknown), 2u);
}

TEST(PerformanceData, TestHooksBreakTheBlockAsAFaultyProviderWould) {
  set_counter_size_for_tests(kCounterPageFaults, 8);
  ParsedBlock parsed = parse(read_block());
  EXPECT_EQ(parsed.definitions[kCounterPageFaults].counter_size, 8u);
  // Position -1 removes the override, and the next block shows the usual 4 bytes again.
  set_counter_size_for_tests(-1, 0);
  parsed = parse(read_block());
  EXPECT_EQ(parsed.definitions[kCounterPageFaults].counter_size, 4u);

  std::vector<unsigned char> buffer(1 << 20);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  set_block_fault_for_tests(PerformanceBlockFault::Empty);
  EXPECT_EQ(query_performance_data("230", buffer.data(), &size), 0u);
  EXPECT_EQ(size, 0u);
  set_block_fault_for_tests(PerformanceBlockFault::WrongSignature);
  // The empty block set size to 0, so the capacity must be stated again before the next query.
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(query_performance_data("230", buffer.data(), &size), 0u);
  EXPECT_NE(memcmp(buffer.data(), u"PERF", 8), 0);
  // Without this reset, later queries in the same process would keep getting blocks with a wrong
  // signature.
  set_block_fault_for_tests(PerformanceBlockFault::None);
}

}  // namespace
