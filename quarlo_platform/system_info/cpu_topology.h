// The host's processors: the cores with the logical processors (hardware
// threads) each of them runs, and the count of online processors.
//
// The cores come from /sys/devices/system/cpu: every online processor's
// topology/thread_siblings_list names the online processors that share its
// core. Logical processors are numbered as the kernel numbers them and held
// in 64-bit group masks (processor n is bit n % 64 of group n / 64). Tests
// may put a source of their own in the host's place.
#pragma once

#include <cstdint>
#include <vector>

namespace quarlo_platform {

struct ProcessorCoreRecord {
  // The core runs more than one hardware thread (simultaneous threading).
  bool simultaneous_threads = false;
  // One mask per processor group the core's logical processors lie in.
  std::vector<uint64_t> group_masks;
};

enum class TopologyAnswer {
  Answered,      // `cores` holds one record per core, in processor order
  NotAvailable,  // the host does not describe its topology; use the count
  Failed,        // the description could not be read; `error` says why
};

// Fills `cores` (cleared first).
TopologyAnswer query_processor_cores(std::vector<ProcessorCoreRecord>& cores, int& error);

// The number of online processors as the host's scheduler reports it; at
// least 1.
int online_processor_count();

// For tests: answers come from `source` until it is replaced again; nullptr
// goes back to the host.
using ProcessorCoreSource = TopologyAnswer (*)(std::vector<ProcessorCoreRecord>& cores, int& error);
void replace_processor_core_source(ProcessorCoreSource source);

// Reads a kernel processor list ("0-3,8,10-11\n"); false when the text is
// not one. Numbers are kept below `limit`.
bool parse_processor_list(const char* text, std::vector<unsigned>& processors,
                          unsigned limit = 1u << 16);

}  // namespace quarlo_platform
