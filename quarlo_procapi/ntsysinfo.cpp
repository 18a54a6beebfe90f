#include "quarlo_procapi/ntsysinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {
namespace {

using quarlo_platform::SystemProcessInformation;
using quarlo_platform::SystemThreadInformation;

constexpr uint32_t kBufferStep = 65536;

// Process ids that stand for the system itself and have no parent.
constexpr uint32_t kIdleProcessId = 0;
constexpr uint32_t kSystemProcessId = 4;

// Shared by every instance.
struct SharedState {
  int instance_count = 0;
  bool use_snapshots = false;
  unsigned char* buffer = nullptr;
  uint32_t buffer_size = kBufferStep;
  uint32_t largest_entry_seen = 3000;
  // The last fill could not hold the whole table.
  bool last_fill_truncated = false;
};
SharedState shared;

void allocate_buffer() {
  // Entries hold 64-bit fields: keep the buffer 8-byte aligned.
  shared.buffer = static_cast<unsigned char*>(aligned_alloc(8, shared.buffer_size));
}

void fill_buffer() {
  if (!shared.buffer) allocate_buffer();
  if (!shared.buffer) {
    shared.last_fill_truncated = false;
    return;
  }
  // A fill that holds no entry at all leaves an empty first entry behind.
  memset(shared.buffer, 0, sizeof(SystemProcessInformation));
  const uint32_t status =
      quarlo_platform::query_system_process_information(shared.buffer, shared.buffer_size, nullptr);
  shared.last_fill_truncated = status == quarlo_platform::kStatusInfoLengthMismatch;
}

// Grows the buffer by one step and fills it again. The walk ends when no
// memory is left for the larger buffer.
CSysinfo::WalkStep enlarge_and_refill() {
  free(shared.buffer);
  shared.buffer_size += kBufferStep;
  allocate_buffer();
  if (!shared.buffer) return CSysinfo::WalkStep::End;
  fill_buffer();
  return CSysinfo::WalkStep::Enlarged;
}

// Writes a trace for a debugger: the template with each run of '0' digits
// filled, from the last value to the first, with the value in upper-case
// hexadecimal, right-aligned in the run.
void trace(const char* text, const uint32_t* values, int count) {
  char line[200];
  snprintf(line, sizeof line, "%s", text);
  char* cursor = line + strlen(line);
  for (int i = count - 1; i >= 0; --i) {
    while (cursor > line && *cursor != '0') --cursor;
    if (*cursor != '0') break;
    uint32_t value = values[i];
    do {
      *cursor = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
      if (cursor == line) break;
      --cursor;
    } while (value != 0);
    while (cursor > line && *cursor != ' ') --cursor;
  }
  fputs(line, stderr);
}

const SystemThreadInformation* thread_records(const SystemProcessInformation* entry) {
  return reinterpret_cast<const SystemThreadInformation*>(entry + 1);
}

}  // namespace

CSysinfo::CSysinfo() {
  if (shared.instance_count == 0) {
    // The host offers per-process snapshots of the table (/proc); the
    // buffer is allocated now so the first walk needs no allocation.
    allocate_buffer();
    shared.use_snapshots = true;
  }
  ++shared.instance_count;
}

CSysinfo::~CSysinfo() {
  if (--shared.instance_count == 0) {
    free(shared.buffer);
    shared.buffer = nullptr;
  }
}

uint32_t CSysinfo::ParentPidOf(uint32_t pid) {
  if (pid == kIdleProcessId || pid == kSystemProcessId) return 0;
  if (pid == quarlo_platform::current_process_id()) {
    return quarlo_platform::current_parent_process_id();
  }
  uint32_t parent = 0;
  int error = 0;
  if (quarlo_platform::read_parent_process_id(pid, parent, error)) return parent;
  // EIO: the process was there but its record could not be read.
  if (error != EIO) trace("ntsysinfo.WINDOWS can't open PID 00000000\n", &pid, 1);
  trace("ntsysinfo.WINDOWS can't Query PPID for PID 00000000\n", &pid, 1);
  return 0;
}

bool CSysinfo::GetProcessBirthday(uint32_t pid, uint64_t* birthday) {
  int error = 0;
  uint64_t created = 0;
  if (!quarlo_platform::read_process_creation_time(pid, created, error)) {
    if (error == EIO) {
      dprintf(D_ALWAYS, "CSysinfo::GetProcessBirthday() - GetProcessTimes() failed with err=%d\n",
              error);
    } else {
      dprintf(D_ALWAYS, "CSysinfo::GetProcessBirthday() - OpenProcess() failed with err=%d\n",
              error);
    }
    return false;
  }
  if (birthday) *birthday = created;
  return true;
}

int CSysinfo::ComparePidAge(uint32_t pid1, uint32_t pid2) {
  uint64_t first = 0;
  uint64_t second = 0;
  if (!GetProcessBirthday(pid1, &first)) {
    dprintf(D_ALWAYS, "Should never happen: ComparePidAge(%d) failed\n", static_cast<int>(pid1));
    return 0;
  }
  if (!GetProcessBirthday(pid2, &second)) {
    dprintf(D_ALWAYS, "Should never happen: ComparePidAge(%d) failed\n", static_cast<int>(pid2));
    return 0;
  }
  if (first < second) return -1;
  if (first > second) return 1;
  return 0;
}

bool CSysinfo::processBaseName(uint32_t pid, char* buffer, size_t size) {
  return quarlo_platform::read_process_base_name(pid, buffer, size);
}

uint32_t CSysinfo::ListProcessIds(std::vector<uint32_t>& pids) {
  pids.clear();
  if (!quarlo_platform::list_process_ids(pids)) pids.clear();
  return static_cast<uint32_t>(pids.size());
}

bool CSysinfo::FindProcessEntry(uint32_t pid, quarlo_platform::ProcessEntry* entry) {
  quarlo_platform::ProcessEntry found{};
  if (!quarlo_platform::find_process_entry(pid, found)) return false;
  if (entry) *entry = found;
  return true;
}

uint32_t CSysinfo::ListThreadIds(uint32_t pid, std::vector<uint32_t>& tids) {
  tids.clear();
  if (shared.use_snapshots) {
    if (!quarlo_platform::list_thread_ids(pid, tids)) tids.clear();
    return static_cast<uint32_t>(tids.size());
  }
  const SystemProcessInformation* entry = FindInformationEntry(pid);
  if (!entry) return 0;
  const SystemThreadInformation* threads = thread_records(entry);
  for (uint32_t i = 0; i < entry->number_of_threads; ++i) tids.push_back(threads[i].unique_thread);
  return entry->number_of_threads;
}

int CSysinfo::ThreadOwnerPid(uint32_t tid) {
  uint32_t owner = 0;
  if (!quarlo_platform::read_thread_owner(tid, owner)) return -1;
  return static_cast<int>(owner);
}

uint32_t CSysinfo::HandleCountOf(uint32_t pid) {
  const SystemProcessInformation* entry = FindInformationEntry(pid);
  return entry ? entry->handle_count : 0;
}

uint32_t CSysinfo::ThreadCountOf(uint32_t pid) {
  const SystemProcessInformation* entry = FindInformationEntry(pid);
  return entry ? entry->number_of_threads : 0;
}

int CSysinfo::OpenThreadById(uint32_t tid, uint32_t /*desired_access*/) {
  return quarlo_platform::open_thread_handle(tid);
}

int CSysinfo::CloseNtHandle(int handle) { return quarlo_platform::close_thread_handle(handle); }

const SystemProcessInformation* CSysinfo::FirstProcessEntry() const {
  return reinterpret_cast<const SystemProcessInformation*>(shared.buffer);
}

void CSysinfo::FillProcessInformation() { fill_buffer(); }

CSysinfo::WalkStep CSysinfo::NextProcessEntry(const SystemProcessInformation*& entry) {
  const uint32_t distance = entry->next_entry_offset;
  if (distance > shared.largest_entry_seen) shared.largest_entry_seen = distance;
  const size_t offset = reinterpret_cast<const unsigned char*>(entry) - shared.buffer;
  const size_t next_offset = offset + distance + 1;

  if (distance == 0) {
    // The last entry written. The table may have been cut here: the fill
    // says so, and an entry as large as the largest seen would not have fit.
    if (shared.last_fill_truncated ||
        next_offset + shared.largest_entry_seen > shared.buffer_size) {
      return enlarge_and_refill();
    }
    return WalkStep::End;
  }
  if (next_offset + 4 > shared.buffer_size) {
    return enlarge_and_refill();
  }
  const auto* next = reinterpret_cast<const SystemProcessInformation*>(
      reinterpret_cast<const unsigned char*>(entry) + distance);
  const uint32_t next_distance = next->next_entry_offset;
  if (next_distance > shared.largest_entry_seen) shared.largest_entry_seen = next_distance;
  if (next_offset + next_distance > shared.buffer_size) {
    return enlarge_and_refill();
  }
  entry = next;
  return WalkStep::Next;
}

uint32_t CSysinfo::InformationBufferSize() { return shared.buffer_size; }

void CSysinfo::UseSnapshotsForThreadLists(bool on) { shared.use_snapshots = on; }

const SystemProcessInformation* CSysinfo::FindInformationEntry(uint32_t pid) {
  // No process of the host has id 0; an empty first entry reads as one.
  if (pid == 0) return nullptr;
  fill_buffer();
  if (!shared.buffer) return nullptr;
  const SystemProcessInformation* entry = FirstProcessEntry();
  for (;;) {
    if (entry->unique_process_id == pid) return entry;
    switch (NextProcessEntry(entry)) {
      case WalkStep::Next: break;
      case WalkStep::Enlarged: entry = FirstProcessEntry(); break;
      case WalkStep::End: return nullptr;
    }
  }
}

}  // namespace quarlo
