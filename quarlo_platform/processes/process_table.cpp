/*
 * Answers questions about processes and threads by reading /proc again at each call; no state is
 * kept between calls here. Most queries format a path into a local buffer, let the proc_files
 * parser read it and copy out the fields they need, while id lists come from the numeric names in
 * a directory. Larger answers are built from these: the table dump lists the pids, then each pid's
 * threads, then reads a stat line for each thread. Nothing holds the kernel's table still
 * meanwhile, so a process or thread may vanish between two steps, and the loops skip it instead of
 * failing.
 */
#include "quarlo_platform/processes/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/processes/proc_files.h"

namespace quarlo_platform {
namespace {

using proc_files::read_small_file;
using proc_files::read_stat_line;
using proc_files::start_ticks_as_file_time;
using proc_files::StatLine;
using proc_files::ticks_as_100ns;

// Takes digits only, so "self", "." and an empty name are refused. The range is checked after each
// digit, which keeps the 64-bit value from wrapping: "4294967296" is refused at its last digit.
// Zero is refused too, as it is no real id.
bool parse_id(const char* text, uint32_t& id) {
  if (!text[0]) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  id = static_cast<uint32_t>(value);
  return id != 0;
}

// The numeric entries of a /proc directory, ascending.
bool list_numeric_entries(const char* path, std::vector<uint32_t>& ids) {
  // Emptied before the open, so a failure leaves an empty list and not the ids of an earlier call.
  ids.clear();
  DIR* dir = opendir(path);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    uint32_t id = 0;
    if (parse_id(entry->d_name, id)) ids.push_back(id);
  }
  closedir(dir);
  // readdir promises no order; callers are told the ids ascend.
  std::sort(ids.begin(), ids.end());
  return true;
}

// An unreadable directory counts as 0, the same as a process with no descriptors open. The test on
// the first character skips "." and "..".
uint32_t count_open_descriptors(ProcessId pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/fd", pid);
  DIR* dir = opendir(path);
  if (!dir) return 0;
  uint32_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Adds 7, then clears the low three bits: 41 becomes 48, and 48 stays 48.
size_t round_up_to_8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

bool read_parent_process_id(ProcessId pid, ProcessId& parent, int& error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  if (!read_stat_line(path, line, error)) return false;
  parent = line.parent;
  return true;
}

// Every failed read gives 'X', whatever its errno, so process_is_halted and process_has_ended both
// answer true for a process that cannot be read.
char process_state_letter(ProcessId pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  int error = 0;
  if (!read_stat_line(path, line, error)) return 'X';
  return line.state;
}

bool process_is_halted(ProcessId pid) {
  const char state = process_state_letter(pid);
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

bool read_process_creation_time(ProcessId pid, uint64_t& file_time, int& error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  if (!read_stat_line(path, line, error)) return false;
  file_time = start_ticks_as_file_time(line.start_ticks);
  return true;
}

bool read_process_base_name(ProcessId pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[4096];
  // readlink writes no terminator, so one byte is kept back for it.
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  // A running image whose file was replaced or removed reads "... (deleted)".
  static const char kDeleted[] = " (deleted)";
  const size_t deleted_length = sizeof kDeleted - 1;
  // Strictly longer, so that a target is never cut down to nothing. "/usr/bin/tool (deleted)" has
  // 23 characters, the suffix 10, and the cut at 13 leaves "/usr/bin/tool".
  if (static_cast<size_t>(length) > deleted_length &&
      strcmp(target + length - deleted_length, kDeleted) == 0) {
    target[length - deleted_length] = '\0';
  }
  const char* slash = strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  const size_t base_length = strlen(base);
  // Refused before anything is copied, so the caller's buffer is unchanged on failure and never
  // holds a shortened name.
  if (base_length + 1 > size) return false;
  memcpy(buffer, base, base_length + 1);
  return true;
}

bool list_process_ids(std::vector<ProcessId>& pids) { return list_numeric_entries("/proc", pids); }

bool list_thread_ids(ProcessId pid, std::vector<ThreadId>& tids) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/task", pid);
  if (!list_numeric_entries(path, tids)) return false;
  // The main thread first, as the kernel lists it.
  const auto main_thread = std::find(tids.begin(), tids.end(), pid);
  // Ids can wrap, so the main thread need not have the lowest one. Rotating just the range up to
  // it keeps the others ascending: for pid 500, the list 300, 500, 501 becomes 500, 300, 501.
  if (main_thread != tids.end()) std::rotate(tids.begin(), main_thread, main_thread + 1);
  return true;
}

// The kernel lists a child under the thread that created it, so the lists of all threads are
// joined. One readable list is enough for true, even with no children in it; false means that none
// could be read.
bool list_child_process_ids(ProcessId pid, std::vector<ProcessId>& children) {
  children.clear();
  std::vector<ThreadId> tids;
  if (!list_thread_ids(pid, tids)) return false;
  bool read_any = false;
  for (const ThreadId tid : tids) {
    char path[96];
    snprintf(path, sizeof path, "/proc/%u/task/%u/children", pid, tid);
    // Read whole, however many children a fan has: a number cut at a
    // buffer's end would name another process.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // The thread may have ended since it was listed; the others can still answer.
    if (fd < 0) continue;
    std::string text;
    char block[4096];
    ssize_t n = 0;
    while ((n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    close(fd);
    // After a read error the text may stop in the middle of a number, so this thread's list is
    // dropped whole.
    if (n < 0) continue;
    read_any = true;
    const char* at = text.c_str();
    for (;;) {
      char* end = nullptr;
      const unsigned long child = strtoul(at, &end, 10);
      // No digits were left to convert. "12 34 " gives 12, then 34, then stops at the trailing
      // space.
      if (end == at) break;
      if (child != 0) children.push_back(static_cast<ProcessId>(child));
      at = end;
    }
  }
  return read_any;
}

bool process_has_ended(ProcessId pid) {
  const char state = process_state_letter(pid);
  return state == 'Z' || state == 'X';
}

// /proc/<tid> opens for any thread id, though a listing of /proc shows only the process ids, so no
// search through the processes is needed.
bool read_thread_owner(ThreadId tid, ProcessId& owner) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", tid);
  char text[4096];
  if (read_small_file(path, text, sizeof text) < 0) return false;
  // The newline ties the match to the start of a line, so "Tgid:" inside a process name is not
  // taken for the field. The pattern is 6 characters long, hence the step to the number below.
  const char* line = strstr(text, "\nTgid:");
  if (!line) return false;
  owner = static_cast<ProcessId>(strtoul(line + 6, nullptr, 10));
  return owner != 0;
}

// Only an unreadable stat line makes this fail, and `entry` is then untouched. Threads that cannot
// be listed give a count of 0, and a name that is unreadable or too long gives "".
bool find_process_entry(ProcessId pid, ProcessEntry& entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  int error = 0;
  if (!read_stat_line(path, line, error)) return false;
  std::vector<ThreadId> tids;
  entry.process_id = pid;
  entry.parent_process_id = line.parent;
  entry.thread_count = list_thread_ids(pid, tids) ? static_cast<uint32_t>(tids.size()) : 0;
  if (!read_process_base_name(pid, entry.exe_file, sizeof entry.exe_file)) entry.exe_file[0] = '\0';
  return true;
}

// The path must keep the form /proc/<pid>/task/<tid>: identify_thread in process_signals.cpp reads
// both ids back from the descriptor's link, and thread_gone_error opens "stat" relative to the
// directory.
int open_thread_handle(ThreadId tid) {
  ProcessId owner = 0;
  if (!read_thread_owner(tid, owner)) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/task/%u", owner, tid);
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int close_thread_handle(int handle) { return close(handle) == 0 ? 0 : errno; }

// Keeps two sums: `written` for entries placed in the buffer and `total` for all entries, so one
// pass both fills the buffer and measures the table. With size 0 nothing fits and `buffer` is
// never touched. The table may grow before the next call, so a retry with exactly `needed` bytes
// can still fall short.
uint32_t query_system_process_information(void* buffer, uint32_t size, uint32_t* needed) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::vector<ProcessId> pids;
  list_process_ids(pids);

  size_t written = 0;  // bytes of whole entries in the buffer
  size_t total = 0;    // bytes the whole table takes
  // Marks that no entry has been written yet; 0 would not do, being the first entry's offset.
  size_t last_entry = SIZE_MAX;
  bool complete = true;
  std::vector<ThreadId> tids;
  std::vector<SystemThreadInformation> threads;

  for (const ProcessId pid : pids) {
    char path[96];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    StatLine process;
    int error = 0;
    if (!read_stat_line(path, process, error)) continue;  // exited meanwhile
    if (!list_thread_ids(pid, tids)) continue;

    threads.clear();
    for (const ThreadId tid : tids) {
      snprintf(path, sizeof path, "/proc/%u/task/%u/stat", pid, tid);
      StatLine thread;
      if (!read_stat_line(path, thread, error)) continue;  // ended meanwhile
      SystemThreadInformation record{};
      record.create_time = start_ticks_as_file_time(thread.start_ticks);
      record.kernel_time = ticks_as_100ns(thread.system_ticks);
      record.user_time = ticks_as_100ns(thread.user_ticks);
      record.unique_process = pid;
      record.unique_thread = tid;
      record.priority = static_cast<int32_t>(thread.priority);
      record.thread_state = static_cast<unsigned char>(thread.state);
      threads.push_back(record);
    }

    const size_t name_length = strlen(process.name);
    // With 2 threads and the name "bash": 32 + 2 * 40 + 4 = 116, rounded up to 120, which keeps
    // the next entry's 64-bit fields aligned relative to the buffer's start.
    const size_t entry_size =
        round_up_to_8(sizeof(SystemProcessInformation) +
                      threads.size() * sizeof(SystemThreadInformation) + name_length);
    total += entry_size;
    // Once one entry does not fit, no later one is written even if it is smaller, so the buffer
    // holds an unbroken run from the lowest pid. The loop goes on only to add up `total`.
    if (!complete || written + entry_size > size) {
      complete = false;
      continue;
    }

    SystemProcessInformation header{};
    // Counts the records collected, not the ids listed, so threads that ended meanwhile do not
    // throw off where the name begins.
    header.number_of_threads = static_cast<uint32_t>(threads.size());
    header.create_time = start_ticks_as_file_time(process.start_ticks);
    header.unique_process_id = pid;
    header.inherited_from_unique_process_id = process.parent;
    header.handle_count = count_open_descriptors(pid);
    header.image_name_length = static_cast<uint32_t>(name_length);
    unsigned char* entry = bytes + written;
    // Clears the padding after the name, so no old buffer contents remain inside an entry.
    memset(entry, 0, entry_size);
    memcpy(entry, &header, sizeof header);
    if (!threads.empty()) {
      memcpy(entry + sizeof header, threads.data(), threads.size() * sizeof threads[0]);
    }
    memcpy(entry + sizeof header + threads.size() * sizeof threads[0], process.name, name_length);

    // The previous entry is linked only now that its successor is really there, so the last one
    // written keeps 0. The offset is the structure's first member, so it is stored at the entry's
    // first byte.
    if (last_entry != SIZE_MAX) {
      const uint32_t distance = static_cast<uint32_t>(written - last_entry);
      memcpy(bytes + last_entry, &distance, sizeof distance);
    }
    last_entry = written;
    written += entry_size;
  }

  if (needed) *needed = static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX));
  return complete ? kStatusSuccess : kStatusInfoLengthMismatch;
}

bool process_is_running(ProcessId pid, int& error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  if (!read_stat_line(path, line, error)) return false;
  // A zombie has ended; only its exit status is left for its parent.
  if (line.state == 'Z' || line.state == 'X') {
    error = 0;
    return false;
  }
  return true;
}

bool read_process_real_uid(ProcessId pid, uint32_t& uid, int& error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", pid);
  proc_files::StatusFields fields;
  if (!proc_files::read_status_fields(path, fields, error)) return false;
  // real_uid starts as 0, which is also root's id; without this check a file lacking the line
  // would read as a process owned by root.
  if (!fields.has_uid) {
    error = EIO;
    return false;
  }
  uid = fields.real_uid;
  return true;
}

int open_process_handle(ProcessId pid) {
  // Answered as a process that is gone: set_error_from in process_signals.cpp turns ESRCH into the
  // invalid parameter error.
  if (pid == 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int close_process_handle(int handle) { return close(handle) == 0 ? 0 : errno; }

// A second is 10,000,000 units and a microsecond 10, so 1 s and 500,000 us give 15,000,000.
// RUSAGE_SELF covers all threads of the process but not its children.
bool current_process_times(uint64_t& user_100ns, uint64_t& kernel_100ns) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  user_100ns = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 10000000ULL +
               static_cast<uint64_t>(usage.ru_utime.tv_usec) * 10ULL;
  kernel_100ns = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 10000000ULL +
                 static_cast<uint64_t>(usage.ru_stime.tv_usec) * 10ULL;
  return true;
}

bool current_process_private_bytes(uint64_t& bytes) {
  proc_files::StatusFields fields;
  int error = 0;
  if (!proc_files::read_status_fields("/proc/self/status", fields, error)) return false;
  bytes = fields.anonymous_bytes + fields.swapped_bytes;
  return true;
}

}  // namespace quarlo_platform
