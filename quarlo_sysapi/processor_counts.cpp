/*
 * Counts cores and logical processors from the host's core records, or takes the online processor
 * count for both when the host has no such records. The first cached request runs the detection
 * and stores both numbers, and later ones copy them out. A failed query or an unacceptable amount
 * of records ends the process instead of giving a guess.
 */
#include "quarlo_sysapi/processor_counts.h"

#include <algorithm>
#include <cstddef>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

bool must_detect = true;
int cached_cores = 1;
int cached_logical = 1;

// The limits on the core records are those of the extended query, stated in
// the bytes its records take: a 32-byte head and 16 bytes per group mask
// (room for one mask even when there is none).
constexpr size_t kMaxCoreRecordBytes = 0xA00000;
// A record with no mask or one mask takes 48 bytes, one with two masks 64.
size_t core_record_bytes(const quarlo_platform::ProcessorCoreRecord& record) {
  return 32 + 16 * std::max<size_t>(1, record.group_masks.size());
}

}  // namespace

int count_mask_bits(uint64_t mask) { return __builtin_popcountll(mask); }

void sysapi_count_core_records(const std::vector<quarlo_platform::ProcessorCoreRecord>& records,
                               int* cores, int* logical) {
  size_t needed = 0;
  for (const auto& record : records) {
    needed += core_record_bytes(record);
    // Stops at the first overrun, so the size in the error message is the sum up to that record,
    // not the total for the whole list.
    if (needed > kMaxCoreRecordBytes) break;
  }
  if (needed == 0 || needed > kMaxCoreRecordBytes) {
    EXCEPT(
        "Error: Failed to determine space for SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX : %d "
        "needed",
        static_cast<int>(needed));
  }
  int core_count = 0;
  int logical_count = 0;
  for (const auto& record : records) {
    ++core_count;
    // One core with simultaneous threads and mask 0x3 plus one core without them give 2 cores and
    // 1 * 2 + 1 = 3 logical processors.
    if (record.simultaneous_threads) {
      for (uint64_t mask : record.group_masks) logical_count += count_mask_bits(mask);
    } else {
      ++logical_count;
    }
  }
  if (cores) *cores = core_count;
  if (logical) *logical = logical_count;
}

void sysapi_detect_cpus(int* cores, int* logical) {
  std::vector<quarlo_platform::ProcessorCoreRecord> records;
  int error = 0;
  switch (quarlo_platform::query_processor_cores(records, error)) {
    case quarlo_platform::TopologyAnswer::Answered:
      sysapi_count_core_records(records, cores, logical);
      return;
    case quarlo_platform::TopologyAnswer::Failed:
      // EXCEPT ends the process, so control does not fall into the next case.
      EXCEPT("Error: Failed to call GetLogicalProcessorInformationEx: %d", error);
    case quarlo_platform::TopologyAnswer::NotAvailable: break;
  }
  const int count = quarlo_platform::online_processor_count();
  if (cores) *cores = count;
  if (logical) *logical = count;
}

void sysapi_cpu_counts(int* cores, int* logical) {
  if (must_detect) {
    // Cleared before detecting, so a call made during the detection would get the initial counts
    // of 1 instead of starting another one.
    must_detect = false;
    sysapi_detect_cpus(&cached_cores, &cached_logical);
  }
  if (cores) *cores = cached_cores;
  if (logical) *logical = cached_logical;
}

// The counts go back to 1 as well, which matches the state before the first detection.
void sysapi_forget_cpu_counts() {
  must_detect = true;
  cached_cores = 1;
  cached_logical = 1;
}

}  // namespace quarlo
