// The host's process table, read from /proc.
//
// Every answer comes from the live kernel: a process that exits between two
// calls simply disappears from the next answer. Nothing here caches. Process
// and thread ids are 32-bit, as everywhere in the runtime; 0 ends a list and
// is never a real process here.
//
// Times are given in file-time units (100 ns since 1601-01-01 UTC), the unit
// the runtime's callers compare and store. The kernel keeps a process's start
// only to the clock tick (usually 10 ms), so two processes started within one
// tick have the same creation time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

// The parent of a process; false (with errno-style error) when the process
// does not exist or cannot be read.
bool read_parent_process_id(ProcessId pid, ProcessId& parent, int& error);

// Whether the process exists and has not ended. A process that has exited
// but is not reaped yet (a zombie) has ended: false with `error` 0. A
// process that does not exist: false with the errno (ENOENT).
bool process_is_running(ProcessId pid, int& error);

// Whether the process can run no code for now: stopped by a signal or a
// tracer, ended (a zombie) or gone. False while it may still run.
bool process_is_halted(ProcessId pid);

// The real user id of a process (its owner, whatever it runs as); false
// with the errno-style error when it is gone.
bool read_process_real_uid(ProcessId pid, uint32_t& uid, int& error);

// A handle that names one process, never a later one given the same id (a
// pidfd); -1 with errno set when the process is gone. close_process_handle
// returns 0, or the errno of the failed close.
int open_process_handle(ProcessId pid);
int close_process_handle(int handle);

// The calling process's CPU times in 100-ns units; false when the host
// cannot tell.
bool current_process_times(uint64_t& user_100ns, uint64_t& kernel_100ns);

// The private memory the calling process uses, in bytes: its anonymous
// memory in core plus what of it is swapped out. False when unreadable.
bool current_process_private_bytes(uint64_t& bytes);

// The creation time of a process in file-time units; false with the error
// when it cannot be read.
bool read_process_creation_time(ProcessId pid, uint64_t& file_time, int& error);

// The base name of the process's executable (the file its image was loaded
// from). False when the process is gone, cannot be inspected or the name does
// not fit with its terminator.
bool read_process_base_name(ProcessId pid, char* buffer, size_t size);

// Every process id, in ascending order. False when /proc cannot be read.
bool list_process_ids(std::vector<ProcessId>& pids);

// The ids of the threads of one process (its main thread, whose id is the
// process id, first). False when the process is gone.
bool list_thread_ids(ProcessId pid, std::vector<ThreadId>& tids);

// The children of a process, read from every one of its threads' lists
// (/proc/PID/task/TID/children), so no scan of the whole table. A process
// that is stopped forks no more: its list is then complete. False when the
// process is gone or the host keeps no such lists.
bool list_child_process_ids(ProcessId pid, std::vector<ProcessId>& children);

// Whether the process has ended: a zombie, or gone.
bool process_has_ended(ProcessId pid);

// The state letter the kernel gives the process ('R' running or waiting
// only for a processor, 'S' and 'D' asleep, 'T' stopped, 'Z' ended, ...);
// 'X' when it is gone.
char process_state_letter(ProcessId pid);

// The process a thread belongs to; false when no process owns it.
bool read_thread_owner(ThreadId tid, ProcessId& owner);

// One process of a snapshot of the table.
struct ProcessEntry {
  ProcessId process_id;
  ProcessId parent_process_id;
  uint32_t thread_count;
  char exe_file[260];  // base name of the executable, "" when unreadable
};
bool find_process_entry(ProcessId pid, ProcessEntry& entry);

// A handle on one thread: a descriptor that keeps the thread's /proc entry
// open. -1 when the thread does not exist. close_thread_handle returns 0, or
// the errno of the failed close.
int open_thread_handle(ThreadId tid);
int close_thread_handle(int handle);

// The system process information: the whole table written into a caller's
// buffer as a chain of variable-size entries. Each entry starts with
// SystemProcessInformation, is followed by number_of_threads
// SystemThreadInformation records and then by image_name_length bytes of the
// executable's name (no terminator), padded to 8 bytes. next_entry_offset is
// the distance to the next entry, 0 on the last one written.
struct SystemProcessInformation {
  uint32_t next_entry_offset;
  uint32_t number_of_threads;
  uint64_t create_time;  // file-time units
  uint32_t unique_process_id;
  uint32_t inherited_from_unique_process_id;
  uint32_t handle_count;
  uint32_t image_name_length;
};

struct SystemThreadInformation {
  uint64_t create_time;  // file-time units
  uint64_t kernel_time;  // 100-ns units
  uint64_t user_time;    // 100-ns units
  uint32_t unique_process;
  uint32_t unique_thread;
  int32_t priority;
  uint32_t thread_state;  // the kernel's state letter ('R', 'S', 'D', ...)
};

constexpr uint32_t kStatusSuccess = 0;
// Some entries did not fit: the buffer holds the ones that did, and
// `needed` tells how many bytes the whole table took.
constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004;

// Fills `buffer` with whole entries, as many as fit. Returns kStatusSuccess
// or kStatusInfoLengthMismatch; `needed` (when not null) receives the size the
// whole table needed at this reading.
uint32_t query_system_process_information(void* buffer, uint32_t size, uint32_t* needed);

}  // namespace quarlo_platform
