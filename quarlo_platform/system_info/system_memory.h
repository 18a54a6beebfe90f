// The host's physical memory.
//
// The total comes from the MemTotal line of /proc/meminfo. Tests may put a
// source of their own in the host's place to describe another machine.
#pragma once

#include <cstdint>

namespace quarlo_platform {

struct MemoryStatus {
  uint64_t total_physical_bytes;
};

// Fills `status`; false (with errno set) when the host cannot tell.
bool query_memory_status(MemoryStatus& status);

// For tests: answers come from `source` until it is replaced again;
// nullptr goes back to the host.
using MemoryStatusSource = bool (*)(MemoryStatus& status);
void replace_memory_status_source(MemoryStatusSource source);

// Reads the MemTotal figure (in kB, as the kernel writes it) from a
// /proc/meminfo text; false when the text has no well-formed MemTotal line.
bool parse_meminfo_total_kb(const char* text, uint64_t& kilobytes);

}  // namespace quarlo_platform
