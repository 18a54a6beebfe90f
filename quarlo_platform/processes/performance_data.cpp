/*
 * Builds a binary snapshot of the processes under /proc and copies it to the caller.
 * query_performance_data checks the request, then build_block assembles everything in a growing
 * byte vector: the counter definitions first, then one instance from append_instance for each
 * listed pid that can still be read. The two leading headers are written last, into space set
 * aside at the front, because their lengths and counts are known only then. Definitions and
 * instance data take their offsets from the same compile-time kLayout, which keeps them in
 * agreement.
 */
#include "quarlo_platform/processes/performance_data.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/proc_files.h"
#include "quarlo_platform/processes/process_table.h"

namespace quarlo_platform {
namespace {

using proc_files::StatLine;
using proc_files::StatusFields;

// The 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// The size of every counter by position.
constexpr uint32_t kCounterSizes[kProcessCounterCount] = {
    8, 8, 8, 8, 8, 4, 8, 8, 8, 8, 4, 4, 4, 8, 4,
};

// Where each counter lies in a counter block: in position order, each on a
// boundary of its own size, after the block's 4-byte length (padded to 8).
struct CounterLayout {
  uint32_t offsets[kProcessCounterCount];
  uint32_t block_length;  // a multiple of 8
};

// Works for any non-zero `to`, not just powers of two: 52 rounded to 8 gives 56, while 56 stays
// 56.
constexpr uint32_t round_up(uint32_t n, uint32_t to) { return (n + to - 1) / to * to; }

// Page faults take 48 to 52, so the 8-byte working set after them moves up to 56. The last counter
// ends at 116, which makes the block 120 bytes long.
constexpr CounterLayout make_layout() {
  CounterLayout layout{};
  uint32_t offset = 8;
  for (int i = 0; i < kProcessCounterCount; ++i) {
    offset = round_up(offset, kCounterSizes[i]);
    layout.offsets[i] = offset;
    offset += kCounterSizes[i];
  }
  layout.block_length = round_up(offset, 8);
  return layout;
}
constexpr CounterLayout kLayout = make_layout();

// Test hooks.
int broken_counter_position = -1;
// Used only while the position above equals a counter's index; -1 equals none.
uint32_t broken_counter_size = 0;
PerformanceBlockFault block_fault = PerformanceBlockFault::None;

// One second and 5 microseconds past the Unix epoch adds 10000000 + 50 ticks to the epoch
// constant.
int64_t file_time_now() {
  const WallTime now = precise_wall_clock();
  return static_cast<int64_t>(kUnixEpochAsFileTime) + now.seconds * 10000000LL +
         static_cast<int64_t>(now.microseconds) * 10;
}

// Growing the vector may move its storage, so callers keep offsets into `out`, not pointers,
// across this call.
void append_bytes(std::vector<unsigned char>& out, const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  out.insert(out.end(), p, p + length);
}

void pad_to_8(std::vector<unsigned char>& out) {
  out.resize(round_up(static_cast<uint32_t>(out.size()), 8), 0);
}

// T must have the size kCounterSizes gives for the position: the assertion admits 4 and 8 but does
// not compare them with the table, and 8 bytes in a 4-byte place would run into what follows.
template <class T>
void put_counter(unsigned char* counters, int position, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  memcpy(counters + kLayout.offsets[position], &value, sizeof value);
}

// One process's instance: its definition, its name and its counters.
// False when the process went away while it was read.
bool append_instance(std::vector<unsigned char>& out, ProcessId pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine stat;
  int error = 0;
  if (!proc_files::read_stat_line(path, stat, error)) return false;
  snprintf(path, sizeof path, "/proc/%u/status", pid);
  StatusFields status;
  // Both files are read before anything is appended, so a process that ends in between leaves
  // `out` as it was.
  if (!proc_files::read_status_fields(path, status, error)) return false;

  // The kernel's name, each byte one UTF-16 unit (names are short ASCII in
  // practice; nothing reads them but people).
  const size_t name_units = strlen(stat.name) + 1;
  PerfInstanceDefinition instance{};
  instance.name_offset = sizeof instance;
  instance.name_length = static_cast<uint32_t>(name_units * sizeof(char16_t));
  instance.unique_id = -1;
  // For the name "bash", 5 units with the NUL make 10 bytes; 24 + 10 = 34 is rounded up to 40,
  // where the counter block starts.
  instance.byte_length = round_up(instance.name_offset + instance.name_length, 8);
  const size_t start = out.size();
  append_bytes(out, &instance, sizeof instance);
  for (size_t i = 0; i < name_units; ++i) {
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would be
    // extended to 0xFFE9.
    const char16_t unit = static_cast<unsigned char>(stat.name[i]);
    append_bytes(out, &unit, sizeof unit);
  }
  out.resize(start + instance.byte_length, 0);

  std::vector<unsigned char> block(kLayout.block_length, 0);
  const PerfCounterBlock header{kLayout.block_length};
  memcpy(block.data(), &header, sizeof header);
  // Layout offsets count from the start of the block, header included; the first is 8, so no
  // counter overwrites the length.
  unsigned char* counters = block.data();
  const uint64_t user = proc_files::ticks_as_100ns(stat.user_ticks);
  const uint64_t system = proc_files::ticks_as_100ns(stat.system_ticks);
  put_counter<uint64_t>(counters, kCounterTotalCpu, user + system);
  put_counter<uint64_t>(counters, kCounterUserCpu, user);
  put_counter<uint64_t>(counters, kCounterSystemCpu, system);
  put_counter<uint64_t>(counters, kCounterPeakVirtualBytes, status.peak_virtual_bytes);
  put_counter<uint64_t>(counters, kCounterVirtualBytes, stat.virtual_bytes);
  put_counter<uint32_t>(counters, kCounterPageFaults,
                        static_cast<uint32_t>(stat.minor_faults + stat.major_faults));
  put_counter<uint64_t>(counters, kCounterWorkingSet,
                        stat.resident_pages * proc_files::page_size());
  put_counter<uint64_t>(counters, kCounterPeakWorkingSet, status.peak_resident_bytes);
  put_counter<uint64_t>(counters, kCounterSwappedBytes, status.swapped_bytes);
  put_counter<uint64_t>(counters, kCounterPrivateBytes,
                        status.anonymous_bytes + status.swapped_bytes);
  put_counter<uint32_t>(counters, kCounterThreadCount, static_cast<uint32_t>(stat.thread_count));
  put_counter<int32_t>(counters, kCounterPriority, static_cast<int32_t>(stat.priority));
  put_counter<uint32_t>(counters, kCounterCreatingProcessId, stat.parent);
  // A reader gets the running time by subtracting this from the object's perf_time, also a file
  // time.
  put_counter<uint64_t>(counters, kCounterElapsedTime,
                        proc_files::start_ticks_as_file_time(stat.start_ticks));
  put_counter<uint32_t>(counters, kCounterProcessId, pid);
  append_bytes(out, block.data(), block.size());
  return true;
}

// The whole block of this moment.
std::vector<unsigned char> build_block() {
  const int64_t sample_time = file_time_now();
  // Zeroed room for the two headers, filled in at the end; everything else is appended behind it.
  std::vector<unsigned char> out(sizeof(PerfDataBlock) + sizeof(PerfObjectType), 0);

  PerfObjectType object{};
  object.header_length = sizeof object;
  object.object_name_title_index = kProcessObjectTitleIndex;
  object.object_help_title_index = kProcessObjectTitleIndex + 1;
  object.num_counters = kProcessCounterCount;
  object.perf_time = sample_time;
  object.perf_freq = kPerformanceFrequency;
  for (int i = 0; i < kProcessCounterCount; ++i) {
    PerfCounterDefinition definition{};
    definition.byte_length = sizeof definition;
    definition.counter_name_title_index =
        kProcessObjectTitleIndex + 2 + 2 * static_cast<uint32_t>(i);
    // Only the declared size can be overridden; the offset, and the data append_instance writes,
    // still follow kLayout.
    definition.counter_size = i == broken_counter_position ? broken_counter_size : kCounterSizes[i];
    definition.counter_offset = kLayout.offsets[i];
    append_bytes(out, &definition, sizeof definition);
  }
  // Must be taken before the first instance is appended, since readers find that instance by this
  // length: 48 bytes of object header plus 15 definitions of 16 bytes give 288.
  object.definition_length = static_cast<uint32_t>(out.size() - sizeof(PerfDataBlock));

  std::vector<ProcessId> pids;
  list_process_ids(pids);
  int32_t instances = 0;
  for (const ProcessId pid : pids) {
    // Counts only the instances really appended; a pid that vanished after the listing must not be
    // counted, or readers would step past the last record.
    if (append_instance(out, pid)) ++instances;
  }
  pad_to_8(out);
  object.num_instances = instances;
  object.total_byte_length = static_cast<uint32_t>(out.size() - sizeof(PerfDataBlock));
  // The vector has reached its final size here, so the lengths are settled and the pointer stays
  // valid for the copy.
  memcpy(out.data() + sizeof(PerfDataBlock), &object, sizeof object);

  PerfDataBlock header{};
  memcpy(header.signature, u"PERF", sizeof header.signature);
  if (block_fault == PerformanceBlockFault::WrongSignature) {
    memcpy(header.signature, u"FREP", sizeof header.signature);
  }
  header.little_endian = 1;
  header.version = 1;
  header.revision = 1;
  header.total_byte_length = static_cast<uint32_t>(out.size());
  header.header_length = sizeof header;
  header.num_object_types = 1;
  header.default_object = kProcessObjectTitleIndex;
  header.sample_time = sample_time;
  memcpy(out.data(), &header, sizeof header);
  return out;
}

}  // namespace

uint32_t query_performance_data(const char* value_name, void* buffer, uint32_t* size) {
  if (!value_name || strcmp(value_name, "230") != 0 || !size) return kErrorFileNotFound;
  // Answered before the buffer is looked at, so this succeeds with a null buffer too.
  if (block_fault == PerformanceBlockFault::Empty) {
    *size = 0;
    return kErrorSuccess;
  }
  const std::vector<unsigned char> block = build_block();
  // A null buffer asks for the length alone, whatever *size says.
  if (!buffer || block.size() > *size) {
    *size = static_cast<uint32_t>(block.size());
    return kErrorMoreData;
  }
  memcpy(buffer, block.data(), block.size());
  *size = static_cast<uint32_t>(block.size());
  return kErrorSuccess;
}

// Plain globals without a lock: set them while no other thread is querying.
void set_counter_size_for_tests(int position, uint32_t size) {
  broken_counter_position = position;
  broken_counter_size = size;
}

void set_block_fault_for_tests(PerformanceBlockFault fault) { block_fault = fault; }

}  // namespace quarlo_platform
