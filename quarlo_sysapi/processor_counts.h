// Processor counts: cores, and logical processors (hardware threads).
//
// Detection asks the host for its core records and counts them; a host that
// does not describe its cores gives its online processor count for both.
// The counts are detected once per process.
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_platform/system_info/cpu_topology.h"

namespace quarlo {

// The cached counts (detected on the first call); either pointer may be
// null.
void sysapi_cpu_counts(int* cores, int* logical);

// The detection itself; either pointer may be null. A failed description
// of the cores ends the process.
void sysapi_detect_cpus(int* cores, int* logical);

// Counts core records: each adds one core; a core that runs simultaneous
// threads adds every processor of its group masks, any other core adds one
// logical processor whatever its masks hold. No records, or more than the
// query's 10 MiB of them, end the process.
void sysapi_count_core_records(const std::vector<quarlo_platform::ProcessorCoreRecord>& records,
                               int* cores, int* logical);

// The number of bits set.
int count_mask_bits(uint64_t mask);

// For tests: the next sysapi_cpu_counts detects again.
void sysapi_forget_cpu_counts();

}  // namespace quarlo
