// The performance-data block: the host's processes as the counters of one
// "Process" object (title 230), the answer to a query of the performance
// data value "230". Made from /proc at every query; nothing is kept between
// queries, so each answer is a new snapshot.
//
// Layout (host byte order, little-endian here; every record starts on an
// 8-byte boundary):
//   PerfDataBlock            header_length bytes, signature u"PERF"
//   PerfObjectType           the Process object
//   PerfCounterDefinition    num_counters of them, each byte_length long
//   then for every process:
//     PerfInstanceDefinition followed by its name (byte_length covers both)
//     PerfCounterBlock       byte_length covers the counters after it
// Navigation: object = block + header_length; first definition = object +
// header_length; next definition = definition + its byte_length; first
// instance = object + definition_length; counter block = instance + its
// byte_length; next instance = counter block + its byte_length. A counter
// lies at its definition's offset inside the counter block.
//
// Times: the object's sample time and the "elapsed time" counter (the
// process's start) are file times, 100-ns ticks since 1601-01-01 UTC; CPU
// times are 100-ns ticks; the object's frequency is 10^7 ticks a second.
#pragma once

#include <cstdint>

namespace quarlo_platform {

constexpr uint32_t kProcessObjectTitleIndex = 230;
constexpr int64_t kPerformanceFrequency = 10000000;

// The answer when the caller's buffer cannot hold the block.
constexpr uint32_t kErrorMoreData = 234;

struct PerfDataBlock {
  char16_t signature[4];   // u"PERF"
  uint32_t little_endian;  // 1
  uint32_t version;
  uint32_t revision;
  uint32_t total_byte_length;
  uint32_t header_length;
  uint32_t num_object_types;
  int32_t default_object;  // the Process object's title
  uint32_t reserved;
  int64_t sample_time;  // file time
};

struct PerfObjectType {
  uint32_t total_byte_length;
  uint32_t definition_length;  // header plus counter definitions
  uint32_t header_length;
  uint32_t object_name_title_index;
  uint32_t object_help_title_index;
  uint32_t num_counters;
  int32_t num_instances;
  uint32_t code_page;  // 0: instance names are UTF-16
  int64_t perf_time;   // the sample time, a file time
  int64_t perf_freq;   // ticks a second
};

struct PerfCounterDefinition {
  uint32_t byte_length;
  // The block's own numbering of counter titles: 232 + 2 x position, after
  // the object's title and help (230, 231).
  uint32_t counter_name_title_index;
  uint32_t counter_size;    // bytes
  uint32_t counter_offset;  // inside an instance's counter block
};

struct PerfInstanceDefinition {
  uint32_t byte_length;  // this record, its name and padding
  uint32_t parent_object_title_index;
  uint32_t parent_object_instance;
  int32_t unique_id;     // -1: instances are told apart by their counters
  uint32_t name_offset;  // from the start of this record
  uint32_t name_length;  // bytes, the terminating NUL included
};

struct PerfCounterBlock {
  uint32_t byte_length;  // this header and the counters
};

// The counters of the Process object by position, each with its size.
enum ProcessCounter : int {
  kCounterTotalCpu = 0,            // 8: user plus system time, 100-ns ticks
  kCounterUserCpu = 1,             // 8
  kCounterSystemCpu = 2,           // 8
  kCounterPeakVirtualBytes = 3,    // 8
  kCounterVirtualBytes = 4,        // 8: the image size
  kCounterPageFaults = 5,          // 4: minor and major faults, wrapping
  kCounterWorkingSet = 6,          // 8: resident bytes
  kCounterPeakWorkingSet = 7,      // 8
  kCounterSwappedBytes = 8,        // 8
  kCounterPrivateBytes = 9,        // 8: anonymous memory in core and swapped
  kCounterThreadCount = 10,        // 4
  kCounterPriority = 11,           // 4: the kernel's scheduling priority
  kCounterCreatingProcessId = 12,  // 4: the parent
  kCounterElapsedTime = 13,        // 8: the process's start, a file time
  kCounterProcessId = 14,          // 4
  kProcessCounterCount = 15
};

// Answers the performance-data value `value_name` into `buffer`. *size
// holds the buffer's size on entry. 0: the block is written and *size is
// its length. kErrorMoreData: the block does not fit; nothing is written and
// *size is the length this snapshot needed (the next may need more). 2 (file
// not found) for any value but "230".
uint32_t query_performance_data(const char* value_name, void* buffer, uint32_t* size);

// ---- for tests ----------------------------------------------------------------
// The counter at `position` is declared with `size` bytes in later blocks
// (the data stays where it was); a position of -1 puts every size back.
void set_counter_size_for_tests(int position, uint32_t size);

// Later blocks come back empty (0 bytes) or with a signature other than
// "PERF", as a broken provider would answer.
enum class PerformanceBlockFault { None, Empty, WrongSignature };
void set_block_fault_for_tests(PerformanceBlockFault fault);

}  // namespace quarlo_platform
