// The state ProcAPI's units share, and the reader of the performance block
// they walk. Not for use outside quarlo_procapi/.
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_platform/processes/performance_data.h"
#include "quarlo_procapi/procapi.h"
#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/containers/HashTable.h"

namespace quarlo::procapi_internal {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600LL;

// Offsets of the counters used, found once; sizes as declared.
struct CounterOffsets {
  uint32_t image_size;
  uint32_t working_set;
  uint32_t working_set_size;  // 4 or 8
  uint32_t page_faults;
  uint32_t total_cpu;
  uint32_t user_cpu;
  uint32_t system_cpu;
  uint32_t elapsed_time;
  uint32_t pid;
};

// The previous sample of one process.
struct UsageHistory {
  double sample_time;
  double cpu_seconds;
  double cpuusage;
  uint32_t minor_faults;
  uint32_t major_faults;
  uint32_t major_fault_rate;
  uint32_t minor_fault_rate;
  int64_t creation_time;
  bool stale;
};

struct State {
  unsigned char* buffer = nullptr;
  uint32_t buffer_size = 0;
  uint32_t data_size = 0;  // of the last block read
  CounterOffsets* offsets = nullptr;
  HashTable<int32_t, UsageHistory*>* history = nullptr;
  double last_sweep = 0;
  ProcessSample* process_list = nullptr;
  // Handles on the processes the last login search found, kept open until
  // the next search; login_handles_last is the last used index.
  ExtArray<int> login_handles{64};
  int login_handles_last = -1;
  ProcApiQueryStatistics query_stats;
  ProcApiListBuildStatistics build_stats;
};
State& state();

// Seconds of the monotonic clock, for the statistics.
double monotonic_seconds();

// One instance's counter block.
struct Instance {
  const unsigned char* counters;
  uint32_t length;
};

// A view of the block in the buffer. Every step is checked against the
// data's length, so a block that lies about its lengths ends the walk
// rather than reading past it.
class PerfBlock {
 public:
  // False when the block is empty, lacks the "PERF" signature, or has no
  // usable Process object.
  bool open(const unsigned char* data, uint32_t size);
  int64_t sample_time() const { return object_.perf_time; }
  int64_t frequency() const { return object_.perf_freq; }
  // The counter definition at a position; false past the last.
  bool definition(int position, quarlo_platform::PerfCounterDefinition& out) const;
  // The instances in order: first(), then next() until either is false.
  bool first(Instance& out);
  bool next(Instance& out);
  // A counter of `size` bytes (4 or 8) at `offset`; 0 when out of the block.
  static uint64_t read(const Instance& instance, uint32_t offset, uint32_t size);

 private:
  bool instance_at(uint64_t position, Instance& out);

  const unsigned char* data_ = nullptr;
  uint32_t size_ = 0;
  uint64_t object_start_ = 0;
  quarlo_platform::PerfObjectType object_{};
  uint64_t next_instance_ = 0;
  int32_t instances_left_ = 0;
};

// Reads the block into the buffer: 0, or the platform's code (14 when no
// buffer could be had, 234 when it could not grow).
uint32_t readPerformanceData();
// Reads the block and checks it, logging a failure. True with `block` open.
bool refreshPerformanceData(PerfBlock& block);
// After a successful read: opens the block, or logs the failed read.
bool openReadBlock(PerfBlock& block);
// The counter offsets, found on the first block that needs them; a counter
// of an unexpected size ends the process.
const CounterOffsets& findCounterOffsets(const PerfBlock& block);

// The raw counters of one instance.
void readInstance(const PerfBlock& block, const Instance& instance, RawProcessCounters& raw);

// Every pid of the block, in instance order.
std::vector<int32_t> listPerfPids(PerfBlock& block);

}  // namespace quarlo::procapi_internal
