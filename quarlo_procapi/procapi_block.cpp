// Reading the performance block into ProcAPI's buffer and walking it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_procapi/procapi_internal.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo::procapi_internal {
namespace {

using quarlo_platform::PerfCounterBlock;
using quarlo_platform::PerfCounterDefinition;
using quarlo_platform::PerfDataBlock;
using quarlo_platform::PerfInstanceDefinition;
using quarlo_platform::PerfObjectType;

constexpr uint32_t kFirstBufferSize = 40960;
constexpr uint32_t kBlockBufferStep = 4096;
constexpr uint32_t kErrorNotEnoughMemory = 14;

template <class T>
bool read_record(const unsigned char* data, uint32_t size, uint64_t at, T& out) {
  // The order matters: once at is known not to pass size, size - at cannot wrap. With size 100 and
  // at 96, an 8-byte record finds 4 bytes left and is refused. Positions are 64-bit so that sums
  // of 32-bit lengths from the data do not wrap either. The copy also serves records that are not
  // aligned for T.
  if (at > size || size - at < sizeof(T)) return false;
  memcpy(&out, data + at, sizeof(T));
  return true;
}

// A counter the Part's callers need, by position: its name, the sizes it
// may have, and where its offset goes.
struct WantedCounter {
  int position;
  const char* name;
  uint32_t size;  // the one size, or 0 for "4 or 8"
  const char* expected;
  uint32_t CounterOffsets::*offset;
};

const WantedCounter kWantedCounters[] = {
    {quarlo_platform::kCounterTotalCpu, "total CPU", 8, "8", &CounterOffsets::total_cpu},
    {quarlo_platform::kCounterUserCpu, "user CPU", 8, "8", &CounterOffsets::user_cpu},
    {quarlo_platform::kCounterSystemCpu, "system CPU", 8, "8", &CounterOffsets::system_cpu},
    {quarlo_platform::kCounterVirtualBytes, "image size", 8, "8", &CounterOffsets::image_size},
    {quarlo_platform::kCounterPageFaults, "page faults", 4, "4", &CounterOffsets::page_faults},
    {quarlo_platform::kCounterWorkingSet, "working set", 0, "4 or 8", &CounterOffsets::working_set},
    {quarlo_platform::kCounterElapsedTime, "elapsed time", 8, "8", &CounterOffsets::elapsed_time},
    {quarlo_platform::kCounterProcessId, "PID", 4, "4", &CounterOffsets::pid},
};

}  // namespace

State& state() {
  static State the_state;
  return the_state;
}

double monotonic_seconds() { return quarlo_platform::monotonic_nanoseconds() / 1e9; }

// Queries until the data fits. Returns 0 with data_size set, or an error code with data_size
// untouched; a buffer once allocated is kept in both cases.
uint32_t readPerformanceData() {
  State& s = state();
  ++s.query_stats.calls;
  if (!s.buffer) {
    s.buffer = static_cast<unsigned char*>(malloc(kFirstBufferSize));
    if (!s.buffer) return kErrorNotEnoughMemory;
    s.buffer_size = kFirstBufferSize;
    ++s.query_stats.allocations;
  }
  for (;;) {
    ++s.query_stats.query_rounds;
    s.query_stats.buffer_size_before_last_query = s.buffer_size;
    uint32_t size = s.buffer_size;
    const double started = monotonic_seconds();
    const uint32_t code = quarlo_platform::query_performance_data("230", s.buffer, &size);
    s.query_stats.query_seconds += monotonic_seconds() - started;
    s.query_stats.last_reported_size = size;
    s.query_stats.largest_reported_size = std::max(s.query_stats.largest_reported_size, size);
    if (code == quarlo_platform::kErrorMoreData) {
      // 4096 bytes at a time, as many steps as the size the query reported
      // asks for before asking again: each query reads every process's
      // files, and a query per step held a daemon's loop for tens of
      // seconds on a busy machine with a few hundred processes.
      const uint64_t missing = size > s.buffer_size ? size - s.buffer_size : 0;
      // Rounded up to whole steps: with 40960 held and 50000 reported, 9040 are missing, which
      // makes 3 steps and a buffer of 53248. At least one step is taken even when the reported
      // size is no larger than the buffer, since otherwise the same query would be repeated with
      // the same room.
      const uint64_t steps =
          std::max<uint64_t>(1, (missing + kBlockBufferStep - 1) / kBlockBufferStep);
      const uint64_t enlarged = s.buffer_size + steps * kBlockBufferStep;
      if (enlarged > UINT32_MAX) return quarlo_platform::kErrorMoreData;
      auto* larger = static_cast<unsigned char*>(realloc(s.buffer, enlarged));
      // A failed realloc leaves the old block allocated, so s.buffer is replaced only after this
      // test. A successful one may move the data, which ends the use of any PerfBlock opened
      // before.
      if (!larger) return quarlo_platform::kErrorMoreData;
      s.buffer = larger;
      s.buffer_size = static_cast<uint32_t>(enlarged);
      s.query_stats.enlargements += steps;
      continue;
    }
    if (code != 0) return code;
    s.data_size = size;
    return 0;
  }
}

bool openReadBlock(PerfBlock& block) {
  const State& s = state();
  // Bounded by data_size, not buffer_size, so bytes past the last reading are not taken for
  // records. No query runs here, which lets a caller open the last reading again.
  if (!block.open(s.buffer, s.data_size)) {
    dprintf(D_ALWAYS, "ProcAPI: failed to get process data from registry\n");
    return false;
  }
  return true;
}

bool refreshPerformanceData(PerfBlock& block) {
  if (readPerformanceData() != 0) {
    if (!state().buffer) {
      dprintf(D_ALWAYS, "ProcAPI: failed to make pDataBlock.\n");
    } else {
      dprintf(D_ALWAYS, "ProcAPI: failed to get process data from registry\n");
    }
    return false;
  }
  return openReadBlock(block);
}

// The block keeps the pointer and does not copy the data, so it is valid only until the buffer is
// next read into, moved or freed. Only the first object is looked at, and it must be the Process
// object.
bool PerfBlock::open(const unsigned char* data, uint32_t size) {
  data_ = data;
  size_ = size;
  PerfDataBlock header{};
  if (!data || !read_record(data, size, 0, header)) return false;
  if (memcmp(header.signature, u"PERF", sizeof header.signature) != 0) return false;
  if (header.num_object_types < 1) return false;
  object_start_ = header.header_length;
  if (!read_record(data, size, object_start_, object_)) return false;
  if (object_.object_name_title_index != quarlo_platform::kProcessObjectTitleIndex) return false;
  // Every time is divided by the frequency.
  if (object_.perf_freq <= 0) return false;
  return true;
}

// Definitions carry their own length, so the wanted one is reached by stepping over those before
// it: position 2 reads three records. A zero length is refused because the walk would stay on the
// same record.
bool PerfBlock::definition(int position, PerfCounterDefinition& out) const {
  if (position < 0 || static_cast<uint32_t>(position) >= object_.num_counters) return false;
  uint64_t at = object_start_ + object_.header_length;
  for (int i = 0;; ++i) {
    if (!read_record(data_, size_, at, out)) return false;
    if (i == position) return true;
    if (out.byte_length == 0) return false;
    at += out.byte_length;
  }
}

// An instance is its definition, then its counter block, then the next instance: a definition of
// 64 bytes at 1000 puts the counters at 1064, and 200 bytes of counters put the next at 1264.
// False means that the count is used up or that a length does not fit, so a block cut short ends
// the walk just as its normal end does.
bool PerfBlock::instance_at(uint64_t position, Instance& out) {
  if (instances_left_ <= 0) return false;
  PerfInstanceDefinition instance{};
  if (!read_record(data_, size_, position, instance) || instance.byte_length == 0) return false;
  const uint64_t counters_at = position + instance.byte_length;
  PerfCounterBlock counters{};
  if (!read_record(data_, size_, counters_at, counters) || counters.byte_length < sizeof counters ||
      counters.byte_length > size_ - counters_at) {
    return false;
  }
  out.counters = data_ + counters_at;
  out.length = counters.byte_length;
  next_instance_ = counters_at + counters.byte_length;
  --instances_left_;
  return true;
}

bool PerfBlock::first(Instance& out) {
  // Setting the count again lets the same block be walked more than once; next relies on this and
  // on the position that the previous step left.
  instances_left_ = object_.num_instances;
  return instance_at(object_start_ + object_.definition_length, out);
}

bool PerfBlock::next(Instance& out) { return instance_at(next_instance_, out); }

uint64_t PerfBlock::read(const Instance& instance, uint32_t offset, uint32_t size) {
  // Offsets count from the start of the counter block. In a 16-byte block, 8 bytes at offset 12 do
  // not fit, so the answer is 0, which callers cannot tell from a counter that stands at 0.
  if (offset > instance.length || instance.length - offset < size) return 0;
  if (size == 8) {
    uint64_t value;
    memcpy(&value, instance.counters + offset, sizeof value);
    return value;
  }
  if (size == 4) {
    uint32_t value;
    memcpy(&value, instance.counters + offset, sizeof value);
    return value;
  }
  return 0;
}

const CounterOffsets& findCounterOffsets(const PerfBlock& block) {
  State& s = state();
  // The first block read settles the offsets for all later ones, until releaseAll clears them.
  if (s.offsets) return *s.offsets;
  auto* offsets = new CounterOffsets{};
  for (const WantedCounter& wanted : kWantedCounters) {
    PerfCounterDefinition definition{};
    // A counter missing from the object has no size at all.
    if (!block.definition(wanted.position, definition)) definition.counter_size = 0;
    const uint32_t size = definition.counter_size;
    const bool fits = wanted.size ? size == wanted.size : (size == 4 || size == 8);
    if (!fits) {
      EXCEPT(
          "Unexpected performance counter size for %s: %d (expected %s); Registry key "
          "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PerfProc\\Performance "
          "must have 'Disable Performance Counters' value of 0",
          wanted.name, static_cast<int>(size), wanted.expected);
    }
    offsets->*wanted.offset = definition.counter_offset;
    // The other sizes are fixed by the table, so this is the one readInstance has to be told.
    if (wanted.position == quarlo_platform::kCounterWorkingSet) offsets->working_set_size = size;
  }
  s.offsets = offsets;
  return *offsets;
}

void readInstance(const PerfBlock& block, const Instance& instance, RawProcessCounters& raw) {
  const CounterOffsets& at = findCounterOffsets(block);
  raw.image_bytes = PerfBlock::read(instance, at.image_size, 8);
  raw.working_set_bytes = PerfBlock::read(instance, at.working_set, at.working_set_size);
  raw.major_faults = static_cast<uint32_t>(PerfBlock::read(instance, at.page_faults, 4));
  raw.minor_faults = 0;
  raw.pid = static_cast<int32_t>(PerfBlock::read(instance, at.pid, 4));
  raw.user_ticks = PerfBlock::read(instance, at.user_cpu, 8);
  raw.system_ticks = PerfBlock::read(instance, at.system_cpu, 8);
  // The elapsed-time counter is taken as the start time, not a duration; fill_sample subtracts it
  // from the sample time to get the age.
  raw.start_ticks = PerfBlock::read(instance, at.elapsed_time, 8);
  raw.total_cpu_ticks = PerfBlock::read(instance, at.total_cpu, 8);
  raw.sample_time = static_cast<uint64_t>(block.sample_time());
  raw.frequency = static_cast<uint64_t>(block.frequency());
}

std::vector<int32_t> listPerfPids(PerfBlock& block) {
  const CounterOffsets& at = findCounterOffsets(block);
  // Pids come in table order, and a pid with two instances is listed twice.
  std::vector<int32_t> pids;
  Instance instance{};
  for (bool more = block.first(instance); more; more = block.next(instance)) {
    pids.push_back(static_cast<int32_t>(PerfBlock::read(instance, at.pid, 4)));
  }
  return pids;
}

}  // namespace quarlo::procapi_internal
