/*
 * Finds the total physical memory by parsing the start of /proc/meminfo, unless a replacement
 * source is set. The query zeroes the status first, so a host failure leaves a total of 0. The
 * parser works on any terminated text and does not touch errno; its caller sets that.
 */
#include "quarlo_platform/system_info/system_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarlo_platform {

namespace {

MemoryStatusSource replaced_memory_status_source = nullptr;

bool host_memory_status(MemoryStatus& status) {
  FILE* file = std::fopen("/proc/meminfo", "re");
  if (!file) return false;
  // MemTotal is the first line; a few lines are plenty.
  char text[4096];
  const size_t length = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  text[length] = '\0';
  uint64_t kilobytes = 0;
  // The bound keeps the multiplication by 1024 from wrapping.
  if (!parse_meminfo_total_kb(text, kilobytes) || kilobytes > UINT64_MAX / 1024) {
    errno = EIO;
    return false;
  }
  status.total_physical_bytes = kilobytes * 1024;
  return true;
}

}  // namespace

bool parse_meminfo_total_kb(const char* text, uint64_t& kilobytes) {
  static const char kLabel[] = "MemTotal:";
  for (const char* line = text; line && *line;) {
    if (std::strncmp(line, kLabel, sizeof(kLabel) - 1) == 0) {
      const char* p = line + sizeof(kLabel) - 1;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p < '0' || *p > '9') return false;
      uint64_t value = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests for overflow before it can happen: at value 1844674407370955161 a digit 5 still
        // fits and gives UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
      }
      while (*p == ' ' || *p == '\t') ++p;
      if (std::strncmp(p, "kB", 2) != 0) return false;
      kilobytes = value;
      return true;
    }
    // Labels are compared only at line starts; a last line without a newline makes line null and
    // ends the search.
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return false;
}

bool query_memory_status(MemoryStatus& status) {
  status = MemoryStatus{};
  return replaced_memory_status_source ? replaced_memory_status_source(status)
                                       : host_memory_status(status);
}

void replace_memory_status_source(MemoryStatusSource source) {
  replaced_memory_status_source = source;
}

}  // namespace quarlo_platform
