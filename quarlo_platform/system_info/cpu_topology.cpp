/*
 * Works out which online processors share a physical core by reading the kernel's processor lists
 * under /sys. The online list comes first; each processor not yet placed then leads to its sibling
 * list, which becomes one record of bit masks in groups of 64. The list parser returns sorted
 * numbers without duplicates, and the walk depends on that. A replacement source, when set, takes
 * the place of the whole walk, and query_processor_cores clears the records for either source
 * unless the answer is Answered.
 */
#include "quarlo_platform/system_info/cpu_topology.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace quarlo_platform {

namespace {

ProcessorCoreSource replaced_processor_core_source = nullptr;

const char kCpuDirectory[] = "/sys/devices/system/cpu";

// Reads a small sysfs file; false with errno set when it cannot be read.
bool read_topology_file(const std::string& path, std::string& text) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return false;
  char buffer[4096];
  const size_t length = std::fread(buffer, 1, sizeof(buffer), file);
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno. A read error that left errno at 0 is reported as
  // EIO, so the caller gets a real error number.
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    errno = saved ? saved : EIO;
    return false;
  }
  text.assign(buffer, length);
  return true;
}

// Reads a processor list file. Returns the answer the whole query gives when
// the file is missing (NotAvailable) or unreadable (Failed).
TopologyAnswer read_processor_list(const std::string& path, std::vector<unsigned>& processors,
                                   int& error) {
  std::string text;
  if (!read_topology_file(path, text)) {
    error = errno;
    return errno == ENOENT ? TopologyAnswer::NotAvailable : TopologyAnswer::Failed;
  }
  if (!parse_processor_list(text.c_str(), processors)) {
    error = EIO;
    return TopologyAnswer::Failed;
  }
  return TopologyAnswer::Answered;
}

// With 0-3 online and siblings "0,2" and "1,3", processor 0 yields mask 5 and processor 1 yields
// mask 10, both with simultaneous_threads set; 2 and 3 are then skipped as placed. One unreadable
// sibling list ends the whole walk.
TopologyAnswer host_processor_cores(std::vector<ProcessorCoreRecord>& cores, int& error) {
  std::vector<unsigned> online;
  TopologyAnswer answer =
      read_processor_list(std::string(kCpuDirectory) + "/online", online, error);
  if (answer != TopologyAnswer::Answered) return answer;

  // The list is sorted, so its last number is the highest and sets the size.
  std::vector<bool> placed(online.empty() ? 0 : online.back() + 1, false);
  for (unsigned cpu : online) {
    if (placed[cpu]) continue;
    std::vector<unsigned> siblings;
    answer = read_processor_list(std::string(kCpuDirectory) + "/cpu" + std::to_string(cpu) +
                                     "/topology/thread_siblings_list",
                                 siblings, error);
    if (answer != TopologyAnswer::Answered) return answer;
    // Makes sure the processor itself is placed even when its sibling list leaves it out.
    if (std::find(siblings.begin(), siblings.end(), cpu) == siblings.end()) {
      siblings.push_back(cpu);
    }
    ProcessorCoreRecord core;
    unsigned threads = 0;
    for (unsigned sibling : siblings) {
      // Only online processors count, each in one core.
      if (!std::binary_search(online.begin(), online.end(), sibling) || placed[sibling]) {
        continue;
      }
      placed[sibling] = true;
      ++threads;
      // Processor 70 falls in group 1 at bit 6, mask 0x40; the resize fills group 0 with zeros
      // when no sibling is there.
      const size_t group = sibling / 64;
      if (core.group_masks.size() <= group) core.group_masks.resize(group + 1, 0);
      core.group_masks[group] |= uint64_t{1} << (sibling % 64);
    }
    if (threads == 0) continue;
    core.simultaneous_threads = threads > 1;
    cores.push_back(std::move(core));
  }
  return TopologyAnswer::Answered;
}

}  // namespace

// Turns "0-3,8" into 0, 1, 2, 3, 8. An empty text or lone newline succeeds with no processors,
// while "3-1", "0," and "1 2" are refused. On false the vector may hold the numbers read so far.
bool parse_processor_list(const char* text, std::vector<unsigned>& processors, unsigned limit) {
  processors.clear();
  const char* p = text;
  auto read_number = [&](unsigned& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Tested after each digit, so a long number stops before it can wrap, as long as limit is at
      // most 429496729. It also bounds how many entries a range can add.
      if (value >= limit) return false;
    }
    return true;
  };
  while (*p && *p != '\n') {
    unsigned first = 0;
    if (!read_number(first)) return false;
    unsigned last = first;
    if (*p == '-') {
      ++p;
      if (!read_number(last) || last < first) return false;
    }
    for (unsigned n = first; n <= last; ++n) processors.push_back(n);
    if (*p == ',') {
      ++p;
      if (*p == '\0' || *p == '\n') return false;
    } else if (*p != '\0' && *p != '\n') {
      return false;
    }
  }
  std::sort(processors.begin(), processors.end());
  processors.erase(std::unique(processors.begin(), processors.end()), processors.end());
  return true;
}

TopologyAnswer query_processor_cores(std::vector<ProcessorCoreRecord>& cores, int& error) {
  cores.clear();
  error = 0;
  const TopologyAnswer answer = replaced_processor_core_source
                                    ? replaced_processor_core_source(cores, error)
                                    : host_processor_cores(cores, error);
  // Only an answer comes with records; a walk cut short leaves none.
  if (answer != TopologyAnswer::Answered) cores.clear();
  return answer;
}

int online_processor_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which becomes 1. The cap of 65536 is applied while the value is
  // still a long, so the cast to int cannot overflow.
  return count < 1 ? 1 : static_cast<int>(std::min<long>(count, 1 << 16));
}

void replace_processor_core_source(ProcessorCoreSource source) {
  // A null source brings the host walk back.
  replaced_processor_core_source = source;
}

}  // namespace quarlo_platform
