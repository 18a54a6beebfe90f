// CSysinfo: the runtime's low-level view of the process table.
//
// Parent links, creation times and age order, executable names, the list of
// processes and the threads of each. All state is shared by every instance:
// the first instance sets it up, the last tears it down, and an instance is
// only a handle that keeps the shared state alive (the process-information
// and process-control units each hold a static one, built before main).
//
// The shared system-information buffer receives the whole process table as a
// chain of entries (see quarlo_platform/processes/process_table.h). It starts at 64 KiB and
// grows by 64 KiB whenever a walk finds that the table may not have fit; a
// walk that is told the buffer was enlarged starts again from the first entry
// of the refilled buffer. Nothing is locked: instances are made during
// start-up and walks run on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlo_platform/processes/process_table.h"

namespace quarlo {

class CSysinfo {
 public:
  CSysinfo();
  ~CSysinfo();
  CSysinfo(const CSysinfo&) = delete;
  CSysinfo& operator=(const CSysinfo&) = delete;

  // The parent's process id, 0 when unknown (and always for pids 0 and 4).
  uint32_t ParentPidOf(uint32_t pid);

  // The creation time in file-time units (100 ns since 1601).
  bool GetProcessBirthday(uint32_t pid, uint64_t* birthday);

  // -1, 0 or 1 as pid1 was created before, at the same time as, or after
  // pid2; 0 (after a log line) when either time cannot be read.
  int ComparePidAge(uint32_t pid1, uint32_t pid2);

  bool processBaseName(uint32_t pid, char* buffer, size_t size);

  // Fill the vector (cleared first); the number listed, 0 on failure.
  uint32_t ListProcessIds(std::vector<uint32_t>& pids);
  uint32_t ListThreadIds(uint32_t pid, std::vector<uint32_t>& tids);

  bool FindProcessEntry(uint32_t pid, quarlo_platform::ProcessEntry* entry);

  // The owning process of a thread, -1 when none owns it.
  int ThreadOwnerPid(uint32_t tid);

  // Read from the system-information buffer; 0 when the process is not found.
  uint32_t HandleCountOf(uint32_t pid);
  uint32_t ThreadCountOf(uint32_t pid);

  // A thread handle (-1 when the thread does not exist) and its release (0,
  // or the error of the failed close). The access mask is accepted for the
  // callers' sake; a handle here grants whatever the caller may do anyway.
  int OpenThreadById(uint32_t tid, uint32_t desired_access);
  int CloseNtHandle(int handle);

  // One step of a walk over the system-information buffer.
  enum class WalkStep { Next, End, Enlarged };
  // Moves `entry` to the next entry (Next), or reports the end of the table
  // (End), or that the buffer was enlarged and refilled (Enlarged): the walk
  // then starts again at FirstProcessEntry().
  WalkStep NextProcessEntry(const quarlo_platform::SystemProcessInformation*& entry);
  const quarlo_platform::SystemProcessInformation* FirstProcessEntry() const;

  // Refills the buffer with a new reading of the table.
  void FillProcessInformation();

  // The current size of the shared buffer, for callers that report on it.
  static uint32_t InformationBufferSize();

  // Thread lists come from per-process snapshots when this is on (the
  // default), else from the system-information buffer.
  static void UseSnapshotsForThreadLists(bool on);

 private:
  // Fills the buffer and walks it to the entry of `pid`; null when absent.
  const quarlo_platform::SystemProcessInformation* FindInformationEntry(uint32_t pid);
};

}  // namespace quarlo
