/*
 * Builds process and thread information from /proc, from single lookups up to a whole table packed
 * into one caller buffer. Stat lines pass through one parser and directory listings through one
 * numeric filter; clock ticks become file times by way of the boot time and the 1601 offset. A
 * process can end between two reads, so the table skips what has vanished, while single lookups
 * report failure. The clock rate and boot time are read once and shared by later calls.
 */
#include "quarlo_platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo_platform {
namespace {

// Seconds between 1601-01-01 and 1970-01-01, in file-time units.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// Reads a whole small /proc file into `buffer` (terminated). The length read,
// or -1 with errno set.
ssize_t read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  // One byte stays free for the terminator. A read may return only part of the file, so the loop
  // runs until end of file or a full buffer; longer text is cut without an error.
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is kept across it.
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  buffer[used] = '\0';
  return static_cast<ssize_t>(used);
}

// The fields of a /proc/<pid>/stat (or task/<tid>/stat) line that we use.
struct StatLine {
  char state = '?';
  uint32_t parent = 0;
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  int64_t priority = 0;
  uint64_t start_ticks = 0;  // since boot
  char name[64] = {};
};

// Sets error only on failure: the errno of the file read, or EIO when the text does not have the
// expected shape.
bool read_stat_line(const char* path, StatLine& line, int& error) {
  char text[1024];
  if (read_small_file(path, text, sizeof text) < 0) {
    error = errno;
    return false;
  }
  // "pid (name) state ppid ..."; the name may hold blanks and parentheses,
  // so the fields start after the last ')'.
  const char* open_paren = strchr(text, '(');
  const char* close_paren = strrchr(text, ')');
  if (!open_paren || !close_paren || close_paren < open_paren) {
    error = EIO;
    return false;
  }
  // A name longer than 63 bytes is cut so that its terminator fits.
  const size_t name_length =
      std::min(static_cast<size_t>(close_paren - open_paren - 1), sizeof line.name - 1);
  memcpy(line.name, open_paren + 1, name_length);
  line.name[name_length] = '\0';

  // Field 3 is the state; count from there.
  const char* cursor = close_paren + 1;
  // The cursor stands just behind field 2, the name, so the next token counts as 3. In "7 (a b) S
  // 1", S is field 3 and the parent, 1, is field 4.
  int field = 2;
  while (*cursor) {
    while (*cursor == ' ') ++cursor;
    if (!*cursor) break;
    ++field;
    char* end = nullptr;
    switch (field) {
      case 3: line.state = *cursor; break;
      case 4: line.parent = static_cast<uint32_t>(strtoul(cursor, &end, 10)); break;
      case 14: line.user_ticks = strtoull(cursor, &end, 10); break;
      case 15: line.system_ticks = strtoull(cursor, &end, 10); break;
      case 18: line.priority = strtoll(cursor, &end, 10); break;
      // The last field needed, and the only way to succeed: a line that ends before it falls
      // through to EIO.
      case 22: line.start_ticks = strtoull(cursor, &end, 10); return true;
      default: break;
    }
    while (*cursor && *cursor != ' ') ++cursor;
  }
  error = EIO;
  return false;
}

uint64_t ticks_per_second() {
  static const uint64_t hz = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<uint64_t>(value) : 100;
  }();
  return hz;
}

// Dividing first keeps the product small. At 100 ticks per second one tick is 100000 units, so 250
// ticks give 25000000, which is 2.5 seconds.
uint64_t ticks_as_100ns(uint64_t ticks) { return ticks * (10000000ULL / ticks_per_second()); }

// Boot time in seconds since the Unix epoch ("btime" of /proc/stat).
uint64_t boot_time_seconds() {
  static const uint64_t boot = [] {
    char text[8192];
    if (read_small_file("/proc/stat", text, sizeof text) < 0) return uint64_t{0};
    const char* line = strstr(text, "\nbtime ");
    return line ? static_cast<uint64_t>(strtoull(line + 7, nullptr, 10)) : uint64_t{0};
  }();
  return boot;
}

// Adds three spans in 100 ns units: 1601 to 1970, 1970 to boot, and boot to start. With boot at
// 1700000000 seconds and 250 ticks at 100 per second, the result is 133444736025000000.
uint64_t start_ticks_as_file_time(uint64_t start_ticks) {
  return kUnixEpochAsFileTime + boot_time_seconds() * 10000000ULL + ticks_as_100ns(start_ticks);
}

// Accepts a text made of digits alone with a value from 1 to UINT32_MAX, which filters out names
// such as "self" and "..". Testing the limit after each digit also keeps the 64-bit value from
// overflowing on long input.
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
  ids.clear();
  DIR* dir = opendir(path);
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    uint32_t id = 0;
    if (parse_id(entry->d_name, id)) ids.push_back(id);
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return true;
}

// Returns 0 also when the directory cannot be opened, so 0 does not prove that the process has no
// descriptors. For the calling process the count includes the descriptor opendir itself holds.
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

// Adding 7 and clearing the low three bits leaves multiples of 8 alone: 13 becomes 16, and 16
// stays 16.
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

bool read_process_creation_time(ProcessId pid, uint64_t& file_time, int& error) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  StatLine line;
  if (!read_stat_line(path, line, error)) return false;
  file_time = start_ticks_as_file_time(line.start_ticks);
  return true;
}

// Takes the name from the exe link, because the name in the stat line is cut short by the kernel.
// Fails when the link cannot be read, as for kernel threads, which have no executable.
bool read_process_base_name(ProcessId pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[4096];
  // readlink writes no terminator, so a byte is held back for it.
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  // A running image whose file was replaced or removed reads "... (deleted)".
  static const char kDeleted[] = " (deleted)";
  const size_t deleted_length = sizeof kDeleted - 1;
  // "/usr/bin/tool (deleted)" has 23 characters; dropping the 10 of the suffix leaves the 13 of
  // "/usr/bin/tool".
  if (static_cast<size_t>(length) > deleted_length &&
      strcmp(target + length - deleted_length, kDeleted) == 0) {
    target[length - deleted_length] = '\0';
  }
  const char* slash = strrchr(target, '/');
  const char* base = slash ? slash + 1 : target;
  const size_t base_length = strlen(base);
  // A name that does not fit with its terminator is refused rather than cut, and the buffer stays
  // untouched.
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
  // Moves the main thread to the front and keeps the others ascending: for pid 300, 120 300 450
  // becomes 300 120 450.
  if (main_thread != tids.end()) std::rotate(tids.begin(), main_thread, main_thread + 1);
  return true;
}

bool read_thread_owner(ThreadId tid, ProcessId& owner) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", tid);
  char text[4096];
  if (read_small_file(path, text, sizeof text) < 0) return false;
  // The leading newline ties the match to the start of a line. It counts among the 6 characters
  // skipped below, and strtoul passes over the blank before the number.
  const char* line = strstr(text, "\nTgid:");
  if (!line) return false;
  owner = static_cast<ProcessId>(strtoul(line + 6, nullptr, 10));
  return owner != 0;
}

// Only an unreadable stat line makes this fail, and then entry is unchanged. If later lookups
// fail, the entry is still returned, with a thread count of 0 or an empty name.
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

// The handle is a descriptor of the thread's task directory, whose path needs the owning process
// first. The caller owns it and ends it with close_thread_handle.
int open_thread_handle(ThreadId tid) {
  ProcessId owner = 0;
  if (!read_thread_owner(tid, owner)) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/task/%u", owner, tid);
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int close_thread_handle(int handle) { return close(handle) == 0 ? 0 : errno; }

// Each entry is a header, its thread records, the name without a terminator, and padding to a
// multiple of 8. A caller can pass size 0 to learn the space needed, but the table may grow before
// the next call.
uint32_t query_system_process_information(void* buffer, uint32_t size, uint32_t* needed) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::vector<ProcessId> pids;
  list_process_ids(pids);

  size_t written = 0;          // bytes of whole entries in the buffer
  size_t total = 0;            // bytes the whole table takes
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
      // Holds the kernel's state letter as its character code, so 'S' is stored as 83.
      record.thread_state = static_cast<unsigned char>(thread.state);
      threads.push_back(record);
    }

    const size_t name_length = strlen(process.name);
    const size_t entry_size = round_up_to_8(sizeof(SystemProcessInformation) +
                                            threads.size() * sizeof(SystemThreadInformation) +
                                            name_length);
    total += entry_size;
    // After the first entry that does not fit, nothing more is written, but sizes are still
    // summed. With entries of 400, 600 and 200 bytes and a size of 700, only the first is stored
    // and needed becomes 1200.
    if (!complete || written + entry_size > size) {
      complete = false;
      continue;
    }

    SystemProcessInformation header{};
    header.number_of_threads = static_cast<uint32_t>(threads.size());
    header.create_time = start_ticks_as_file_time(process.start_ticks);
    header.unique_process_id = pid;
    header.inherited_from_unique_process_id = process.parent;
    header.handle_count = count_open_descriptors(pid);
    header.image_name_length = static_cast<uint32_t>(name_length);
    unsigned char* entry = bytes + written;
    // Clears the padding behind the name too, so no old buffer contents remain inside an entry.
    memset(entry, 0, entry_size);
    memcpy(entry, &header, sizeof header);
    if (!threads.empty()) {
      memcpy(entry + sizeof header, threads.data(), threads.size() * sizeof threads[0]);
    }
    memcpy(entry + sizeof header + threads.size() * sizeof threads[0], process.name, name_length);

    // The distance to this entry goes into the first four bytes of the previous one, which can be
    // done only now that this entry is known to be stored. The last stored entry gets no distance.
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

}  // namespace quarlo_platform
