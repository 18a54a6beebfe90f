// Reading the kernel's per-process files under /proc: the one parser of a
// stat line and of a status file, shared by the process table and the
// performance-data block so that both give the same answer for a process.
//
// Internal to quarlo_platform/: callers elsewhere use process_table.h or
// performance_data.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quarlo_platform::proc_files {

// Reads a whole small file into `buffer` (terminated). The length read, or
// -1 with errno set.
ssize_t read_small_file(const char* path, char* buffer, size_t size);

// The fields of a /proc/<pid>/stat (or task/<tid>/stat) line that we use.
struct StatLine {
  char state = '?';
  uint32_t parent = 0;
  uint64_t minor_faults = 0;
  uint64_t major_faults = 0;
  uint64_t user_ticks = 0;    // clock ticks
  uint64_t system_ticks = 0;  // clock ticks
  int64_t priority = 0;
  uint64_t thread_count = 0;
  uint64_t start_ticks = 0;  // clock ticks since boot
  uint64_t virtual_bytes = 0;
  uint64_t resident_pages = 0;
  char name[64] = {};
};

// False with `error` set: the errno of the failed read, or EIO for a line
// that does not have the fields.
bool read_stat_line(const char* path, StatLine& line, int& error);

// The figures of /proc/<pid>/status that the stat line lacks. Values the
// file does not hold (a kernel thread has no memory lines) stay 0.
struct StatusFields {
  uint32_t real_uid = 0;
  bool has_uid = false;
  uint64_t peak_virtual_bytes = 0;   // VmPeak
  uint64_t peak_resident_bytes = 0;  // VmHWM
  uint64_t swapped_bytes = 0;        // VmSwap
  uint64_t anonymous_bytes = 0;      // RssAnon: private memory in core
  uint32_t tracer_pid = 0;           // TracerPid: the debugger attached, 0 for none
};
bool read_status_fields(const char* path, StatusFields& fields, int& error);

// Clock ticks as 100-ns units, and a start time in clock ticks since boot
// as a file time (100 ns since 1601-01-01 UTC). The boot time is read once,
// so a process's creation time is the same at every reading.
uint64_t ticks_as_100ns(uint64_t ticks);
uint64_t start_ticks_as_file_time(uint64_t start_ticks);

// The host's page size in bytes.
uint64_t page_size();

}  // namespace quarlo_platform::proc_files
