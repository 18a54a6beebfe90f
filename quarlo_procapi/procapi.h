// ProcAPI: what the runtime asks about processes.
//
// Sizes, CPU times, age, creation time and CPU usage of one process, of
// every process, or of a set of processes summed; the family of a process
// (it and everything descended from it); the processes of one account; and
// whether a process recorded earlier in a ProcessId is still alive.
//
// Figures come from the performance-data block's Process object (see
// quarlo_platform/processes/performance_data.h), read once per question into a buffer
// that is kept and only grows. CPU usage and page-fault rates are the change
// since the previous sample of the same process, kept in a history table by
// process id. Everything is process-wide state of static operations, used
// from the daemon's main thread without locks.
//
// Operations answer 0 for success and 1 for failure, with the reason in a
// ProcApiStatus out-parameter where they take one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "quarlo_procapi/process_id.h"
#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/process/pid_env_id.h"

namespace quarlo {

enum ProcApiStatus {
  PS_OK = 0,
  PS_FAMILY = 2,  // a family was gathered
  PS_NO_SUCH_PID = 4,
  PS_FAILED = 7,
  PS_ALIVE = 8,
  PS_DEAD = 9,
  PS_UNCERTAIN = 10,
};

// One process, or the totals of a set.
struct ProcessSample {
  uint32_t image_kib = 0;     // image size in KiB
  uint32_t rss_kib = 0;       // working set in KiB
  uint32_t minor_faults = 0;  // per second
  uint32_t major_faults = 0;  // per second
  double cpuusage = 0;        // percent of one CPU since the previous sample
  int32_t user_time = 0;      // CPU seconds
  int32_t sys_time = 0;
  int32_t age = 0;  // seconds since the process started
  int32_t pid = -1;
  int32_t ppid = -1;
  int64_t creation_time = 0;      // start, seconds since the Unix epoch
  uint64_t start_ticks = 0;       // start as read (a file time)
  ProcessSample* next = nullptr;  // in a process list
  PidEnvID ancestry;              // empty here

  // Numbers 0, ids -1, no next, an empty ancestry.
  void reset();
};

// One process's counters as read.
struct RawProcessCounters {
  uint64_t image_bytes = 0;
  uint64_t working_set_bytes = 0;
  uint32_t minor_faults = 0;  // always 0: the block counts all faults as one
  uint32_t major_faults = 0;  // the page-fault counter
  int32_t pid = -1;
  int32_t ppid = -1;
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  uint64_t start_ticks = 0;
  uint64_t sample_time = 0;
  uint64_t frequency = 0;
  uint64_t total_cpu_ticks = 0;
};

// Reading the performance block. Times in seconds of the monotonic clock.
struct ProcApiQueryStatistics {
  uint64_t calls = 0;         // block reads
  uint64_t query_rounds = 0;  // queries, one more after each run of enlargements
  uint64_t allocations = 0;   // buffers allocated
  uint64_t enlargements = 0;  // 4096-byte steps
  uint32_t buffer_size_before_last_query = 0;
  uint32_t last_reported_size = 0;     // the size the last query reported
  uint32_t largest_reported_size = 0;  // the largest size any query reported
  double query_seconds = 0;
};

// Building process lists. Times in seconds of the monotonic clock.
struct ProcApiListBuildStatistics {
  uint64_t builds = 0;
  uint64_t parent_lookups = 0;
  uint64_t usage_samplings = 0;
  double parent_lookup_seconds = 0;
  double usage_sampling_seconds = 0;
  double build_seconds = 0;
};

class ProcAPI {
 public:
  // Fills the sample (allocated when null) for one process.
  static int getProcInfo(int32_t pid, ProcessSample*& sample, int& status);
  static int getRawCounters(int32_t pid, RawProcessCounters& raw, int& status);
  // The samples getProcInfo would fill for each running process among
  // pids, from one reading of the table instead of one per process; a pid
  // that has ended or is gone has none. False when the table cannot be read.
  static bool getProcInfos(const std::vector<int32_t>& pids,
                           std::unordered_map<int32_t, ProcessSample>& samples);

  // Memory in bytes (the private usage for the calling process, the image
  // size for another) and, when asked, the CPU seconds; 0 and times of 0
  // when the process cannot be read.
  static uint64_t memoryAndTimes(int32_t pid, double* user_seconds = nullptr,
                                 double* system_seconds = nullptr);

  // One sample per process, the last read first; the caller owns the list
  // (every sample was made with new). Null when the data cannot be read.
  static ProcessSample* getProcessList();

  // The root and everything descended from it, root first, then 0.
  static int getPidFamily(int32_t root, const PidEnvID* ancestry, ExtArray<int32_t>& family,
                          int& status);
  // The processes whose owner's account name is searchLogin, in any letter
  // case, then 0. 0 when at least one matched, else 1.
  static int getPidFamilyByLogin(const char* searchLogin, ExtArray<int32_t>& family);

  // The totals of the running processes among pids[0 .. count).
  static int getProcSetInfo(const int32_t* pids, int count, ProcessSample*& sample, int& status);

  static int makeProcessId(int32_t pid, ProcessId*& id, int& status,
                           int* precision_range = nullptr);
  static int confirmProcessAlive(const ProcessId& id, int& status);

  static void printProcessSample(FILE* fp, const ProcessSample* sample);
  static void printProcessSample(const ProcessSample* sample);

  static void queryStatistics(ProcApiQueryStatistics& out);
  static void listBuildStatistics(ProcApiListBuildStatistics& out);

  // Frees the process list, the history, the counter offsets and the
  // buffer: the end of the process.
  static void releaseAll();

  // Usage sampling: sets the sample's cpuusage and fault rates from the
  // change since the pid's previous sample (or from its age at the first),
  // and records this one. `now` is in seconds. Public so that tests can
  // feed it figures.
  static void sampleUsage(ProcessSample* sample, double cpu_seconds, uint32_t major_faults,
                          uint32_t minor_faults, double now);

  // For tests: releaseAll, and the statistics and the sweep time back to 0.
  static void resetForTests();
};

}  // namespace quarlo
