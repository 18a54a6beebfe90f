/*
 * Reads /proc text files and turns their fields into numbers and file times. read_small_file loads
 * a file into a caller's buffer as a terminated string; read_stat_line then walks the fields by
 * number, while read_status_fields searches for lines by name. Both hand back an errno value on
 * failure. The conversion functions rest on the tick rate, boot time and page size, each fetched
 * at first use and kept for the life of the process.
 */
#include "quarlo_platform/processes/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarlo_platform::proc_files {
namespace {

// Seconds between 1601-01-01 and 1970-01-01, in file-time units.
constexpr uint64_t kProcUnixEpochAsFileTime = 116444736000000000ULL;

// A function-local static is initialised once even when several threads arrive together; 100
// stands in when sysconf gives no rate.
uint64_t ticks_per_second() {
  static const uint64_t hz = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<uint64_t>(value) : 100;
  }();
  return hz;
}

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

// The value of a "Name:\t<number> kB" line, in bytes; false when absent.
bool status_kib_line(const char* text, const char* key, uint64_t& bytes) {
  // Keys begin with a newline so that they match only at the start of a line. strtoull skips the
  // blanks before the number: "12 kB" gives 12288. Without a match `bytes` keeps its earlier
  // value.
  const char* line = strstr(text, key);
  if (!line) return false;
  bytes = static_cast<uint64_t>(strtoull(line + strlen(key), nullptr, 10)) * 1024;
  return true;
}

}  // namespace

// Loops because a read may return only part of the file. One byte is kept for the terminator, so
// longer text is cut at size - 1; `size` must be at least 1.
ssize_t read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may change errno, and callers report the errno of the failed read.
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

bool read_stat_line(const char* path, StatLine& line, int& error) {
  char text[1024];
  if (read_small_file(path, text, sizeof text) < 0) {
    error = errno;
    return false;
  }
  // "pid (name) state ppid ..."; the name may hold blanks and parentheses,
  // so the fields start after the last ')'.
  const char* open_paren = strchr(text, '(');
  // In "42 (a) b) S 1" the last parenthesis closes the name, giving "a) b"; stopping at the first
  // would shift every later field.
  const char* close_paren = strrchr(text, ')');
  if (!open_paren || !close_paren || close_paren < open_paren) {
    error = EIO;
    return false;
  }
  const size_t name_length =
      std::min(static_cast<size_t>(close_paren - open_paren - 1), sizeof line.name - 1);
  memcpy(line.name, open_paren + 1, name_length);
  line.name[name_length] = '\0';

  // Field 3 is the state; count from there.
  const char* cursor = close_paren + 1;
  // The name was field 2; the increment below makes the state field 3.
  int field = 2;
  while (*cursor) {
    while (*cursor == ' ') ++cursor;
    if (!*cursor) break;
    ++field;
    switch (field) {
      case 3: line.state = *cursor; break;
      case 4: line.parent = static_cast<uint32_t>(strtoul(cursor, nullptr, 10)); break;
      case 10: line.minor_faults = strtoull(cursor, nullptr, 10); break;
      case 12: line.major_faults = strtoull(cursor, nullptr, 10); break;
      case 14: line.user_ticks = strtoull(cursor, nullptr, 10); break;
      case 15: line.system_ticks = strtoull(cursor, nullptr, 10); break;
      case 18: line.priority = strtoll(cursor, nullptr, 10); break;
      case 20: line.thread_count = strtoull(cursor, nullptr, 10); break;
      case 22: line.start_ticks = strtoull(cursor, nullptr, 10); break;
      case 23: line.virtual_bytes = strtoull(cursor, nullptr, 10); break;
      // The last field needed, and the only way to succeed: a line that ends sooner gives EIO,
      // with `line` perhaps partly filled.
      case 24: line.resident_pages = strtoull(cursor, nullptr, 10); return true;
      default: break;
    }
    while (*cursor && *cursor != ' ') ++cursor;
  }
  error = EIO;
  return false;
}

bool read_status_fields(const char* path, StatusFields& fields, int& error) {
  char text[8192];
  if (read_small_file(path, text, sizeof text) < 0) {
    error = errno;
    return false;
  }
  // Cleared first, so a line missing from the file leaves its field at the default rather than at
  // a value from an earlier call.
  fields = StatusFields{};
  // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
  if (const char* uid = strstr(text, "\nUid:")) {
    char* end = nullptr;
    const unsigned long value = strtoul(uid + 5, &end, 10);
    // `end` has not moved when no digits were found, and has_uid then stays unset.
    if (end != uid + 5) {
      fields.real_uid = static_cast<uint32_t>(value);
      fields.has_uid = true;
    }
  }
  status_kib_line(text, "\nVmPeak:", fields.peak_virtual_bytes);
  status_kib_line(text, "\nVmHWM:", fields.peak_resident_bytes);
  status_kib_line(text, "\nVmSwap:", fields.swapped_bytes);
  status_kib_line(text, "\nRssAnon:", fields.anonymous_bytes);
  if (const char* tracer = strstr(text, "\nTracerPid:")) {
    fields.tracer_pid = static_cast<uint32_t>(strtoul(tracer + 11, nullptr, 10));
  }
  return true;
}

// At 100 ticks a second each tick is 100000 units, so 250 ticks become 25000000, or 2.5 seconds.
uint64_t ticks_as_100ns(uint64_t ticks) { return ticks * (10000000ULL / ticks_per_second()); }

uint64_t start_ticks_as_file_time(uint64_t start_ticks) {
  // Start ticks count from boot, so boot time must be added: booted 1000 s after the Unix epoch, a
  // process started at tick 250 (100 a second) lies 10025000000 units past it.
  return kProcUnixEpochAsFileTime + boot_time_seconds() * 10000000ULL + ticks_as_100ns(start_ticks);
}

uint64_t page_size() {
  static const uint64_t size = [] {
    const long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<uint64_t>(value) : 4096;
  }();
  return size;
}

}  // namespace quarlo_platform::proc_files
