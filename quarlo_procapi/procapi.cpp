// One process, every process, and the bookkeeping of ProcAPI.
#include "quarlo_procapi/procapi.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_procapi/ntsysinfo.h"
#include "quarlo_procapi/procapi_internal.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

using procapi_internal::Instance;
using procapi_internal::kFileTimeEpochSeconds;
using procapi_internal::PerfBlock;
using procapi_internal::state;

namespace {

// The process information unit's own view of the process table.
CSysinfo information_sysinfo;

// The fields of a sample that one process's counters give.
void fill_sample(ProcessSample& sample, const RawProcessCounters& raw) {
  // Ticks per second for the times in raw. It cannot be zero here, because PerfBlock::open refuses
  // a block whose perf_freq is not positive; a raw that was never filled by readInstance still has
  // frequency 0 and must not be passed in.
  const uint64_t frequency = raw.frequency;
  sample.image_kib = static_cast<uint32_t>(raw.image_bytes / 1024);
  sample.rss_kib = static_cast<uint32_t>(raw.working_set_bytes / 1024);
  sample.user_time = static_cast<int32_t>(raw.user_ticks / frequency);
  sample.sys_time = static_cast<int32_t>(raw.system_ticks / frequency);
  // Dividing first gives whole seconds since the file-time epoch, and the subtraction then moves
  // them to the Unix epoch. start_ticks below keeps the undivided value, since this one has lost
  // the part of a second.
  sample.creation_time = static_cast<int64_t>(raw.start_ticks / frequency) - kFileTimeEpochSeconds;
  // Both times are made signed before the subtraction, so a start later than the sample gives a
  // negative age instead of a huge unsigned one. The quotient drops the fraction: sample time 95,
  // start 20 and frequency 10 give 75 / 10 = 7.
  sample.age = static_cast<int32_t>(
      (static_cast<int64_t>(raw.sample_time) - static_cast<int64_t>(raw.start_ticks)) /
      static_cast<int64_t>(frequency));
  sample.pid = raw.pid;
  sample.ppid = raw.ppid;
  sample.minor_faults = 0;
  sample.start_ticks = raw.start_ticks;
}

// A sample of one process's counters, its usage taken against its history.
void sample_counters(ProcessSample& sample, const RawProcessCounters& raw) {
  // This must come first: sampleUsage has no pid argument and finds the process, and its age at a
  // first sample, in the sample itself.
  fill_sample(sample, raw);
  ProcAPI::sampleUsage(&sample, static_cast<double>(raw.total_cpu_ticks) / raw.frequency,
                       raw.major_faults, raw.minor_faults,
                       static_cast<double>(raw.sample_time) / raw.frequency);
}

// The counters of the block's instance of pid, its parent read from the host.
void read_counters(const PerfBlock& block, const Instance& instance, int32_t pid,
                   RawProcessCounters& raw) {
  procapi_internal::readInstance(block, instance, raw);
  raw.ppid = static_cast<int32_t>(information_sysinfo.ParentPidOf(static_cast<uint32_t>(pid)));
}

// False, logged, when pid has ended (not yet reaped reads as error 0, as an
// exit code that is no longer "still active" does) or is gone.
bool is_running(int32_t pid) {
  int error = 0;
  if (quarlo_platform::process_is_running(static_cast<uint32_t>(pid), error)) return true;
  const uint32_t code = error == 0 ? 0 : quarlo_platform::error_code_for_errno(error);
  dprintf(D_FULLDEBUG, "ProcAPI: pid # %d was not found (OpenProcess err=%d)\n", pid,
          static_cast<int>(code));
  return false;
}

}  // namespace

void ProcessSample::reset() {
  image_kib = rss_kib = minor_faults = major_faults = 0;
  cpuusage = 0;
  user_time = sys_time = age = 0;
  pid = ppid = -1;
  creation_time = 0;
  start_ticks = 0;
  next = nullptr;
  ancestry.reset();
}

int ProcAPI::getRawCounters(int32_t pid, RawProcessCounters& raw, int& status) {
  // Cleared before any test, so every failure hands back pid -1 and frequency 0. Callers must look
  // at the return value before dividing by the frequency.
  raw = RawProcessCounters{};
  status = PS_OK;

  // A pid that is not running is answered here without the cost of reading the whole block.
  if (!is_running(pid)) {
    status = PS_NO_SUCH_PID;
    return 1;
  }

  PerfBlock block;
  if (!procapi_internal::refreshPerformanceData(block)) {
    status = PS_FAILED;
    return 1;
  }
  const procapi_internal::CounterOffsets& at = procapi_internal::findCounterOffsets(block);
  Instance instance{};
  for (bool more = block.first(instance); more; more = block.next(instance)) {
    if (static_cast<int32_t>(PerfBlock::read(instance, at.pid, 4)) != pid) continue;
    read_counters(block, instance, pid, raw);
    return 0;
  }
  dprintf(D_FULLDEBUG, "ProcAPI: pid # %d was not found\n", pid);
  status = PS_NO_SUCH_PID;
  return 1;
}

// A sample allocated here stays with the caller even when the call fails, and then holds the reset
// values. Success also records the sample in the usage history, so the next call for this pid
// measures its usage from this moment.
int ProcAPI::getProcInfo(int32_t pid, ProcessSample*& sample, int& status) {
  if (!sample) sample = new ProcessSample;
  sample->reset();
  RawProcessCounters raw;
  if (getRawCounters(pid, raw, status) != 0) return 1;
  sample_counters(*sample, raw);
  return 0;
}

bool ProcAPI::getProcInfos(const std::vector<int32_t>& pids,
                           std::unordered_map<int32_t, ProcessSample>& samples) {
  samples.clear();
  if (pids.empty()) return true;
  PerfBlock block;
  if (!procapi_internal::refreshPerformanceData(block)) return false;
  const procapi_internal::CounterOffsets& at = procapi_internal::findCounterOffsets(block);
  const std::unordered_set<int32_t> wanted(pids.begin(), pids.end());
  Instance instance{};
  for (bool more = block.first(instance); more; more = block.next(instance)) {
    const auto pid = static_cast<int32_t>(PerfBlock::read(instance, at.pid, 4));
    // The tests run from cheapest to dearest, so the host is asked only about wanted pids. The
    // samples test keeps a pid with two instances from being sampled twice against its own
    // history; the first running instance counts.
    if (wanted.count(pid) == 0 || samples.count(pid) != 0 || !is_running(pid)) continue;
    RawProcessCounters raw;
    read_counters(block, instance, pid, raw);
    sample_counters(samples[pid], raw);
  }
  return true;
}

uint64_t ProcAPI::memoryAndTimes(int32_t pid, double* user_seconds, double* system_seconds) {
  if (user_seconds) *user_seconds = 0;
  if (system_seconds) *system_seconds = 0;
  // The calling process is asked about directly, which spares a read of the whole block. If either
  // query fails, the counters below answer instead, and the result is then the image size and not
  // the private bytes.
  if (static_cast<uint32_t>(pid) == quarlo_platform::current_process_id()) {
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t private_bytes = 0;
    if (quarlo_platform::current_process_times(user, system) &&
        quarlo_platform::current_process_private_bytes(private_bytes)) {
      if (user_seconds) *user_seconds = user / 1e7;
      if (system_seconds) *system_seconds = system / 1e7;
      return private_bytes;
    }
  }
  RawProcessCounters raw;
  int status = PS_OK;
  if (getRawCounters(pid, raw, status) != 0) return 0;
  // Conversion to double before the division keeps the fraction that fill_sample drops: 25 ticks
  // at frequency 10 give 2.5. No usage is sampled on this path, so asking for memory leaves the
  // history as it was.
  if (user_seconds) *user_seconds = static_cast<double>(raw.user_ticks) / raw.frequency;
  if (system_seconds) *system_seconds = static_cast<double>(raw.system_ticks) / raw.frequency;
  return raw.image_bytes;
}

ProcessSample* ProcAPI::getProcessList() {
  procapi_internal::State& s = state();
  // A list still held belongs to nobody else.
  while (s.process_list) {
    ProcessSample* next = s.process_list->next;
    delete s.process_list;
    s.process_list = next;
  }

  const double build_started = procapi_internal::monotonic_seconds();
  ++s.build_stats.builds;
  PerfBlock block;
  if (!procapi_internal::refreshPerformanceData(block)) {
    dprintf(D_ALWAYS, "ProcAPI: error retrieving list of process data\n");
    return nullptr;
  }
  procapi_internal::findCounterOffsets(block);
  const double now = static_cast<double>(block.sample_time() / block.frequency());

  Instance instance{};
  for (bool more = block.first(instance); more; more = block.next(instance)) {
    RawProcessCounters raw;
    procapi_internal::readInstance(block, instance, raw);

    const double lookup_started = procapi_internal::monotonic_seconds();
    raw.ppid =
        static_cast<int32_t>(information_sysinfo.ParentPidOf(static_cast<uint32_t>(raw.pid)));
    s.build_stats.parent_lookup_seconds += procapi_internal::monotonic_seconds() - lookup_started;
    ++s.build_stats.parent_lookups;

    auto* sample = new ProcessSample;
    fill_sample(*sample, raw);

    const double sampling_started = procapi_internal::monotonic_seconds();
    sampleUsage(sample, static_cast<double>(raw.total_cpu_ticks) / raw.frequency, raw.major_faults,
                raw.minor_faults, now);
    s.build_stats.usage_sampling_seconds +=
        procapi_internal::monotonic_seconds() - sampling_started;
    ++s.build_stats.usage_samplings;

    // Each sample goes to the front, so instances A, B, C come out as C, B, A. Until the loop ends
    // the list hangs on the shared state, where releaseAll can find it.
    sample->next = s.process_list;
    s.process_list = sample;
  }
  s.build_stats.build_seconds += procapi_internal::monotonic_seconds() - build_started;

  // The caller takes the list.
  ProcessSample* list = s.process_list;
  // Without this the next build, or releaseAll, would delete samples the caller now owns.
  s.process_list = nullptr;
  return list;
}

void ProcAPI::printProcessSample(FILE* fp, const ProcessSample* sample) {
  if (!fp || !sample) return;
  fprintf(fp, "process image, rss, in k: %lu, %lu\n", static_cast<unsigned long>(sample->image_kib),
          static_cast<unsigned long>(sample->rss_kib));
  fprintf(fp, "minor & major page faults: %lu, %lu\n",
          static_cast<unsigned long>(sample->minor_faults),
          static_cast<unsigned long>(sample->major_faults));
  fprintf(fp, "Times:  user, system, creation, age: %ld %ld %ld %ld\n",
          static_cast<long>(sample->user_time), static_cast<long>(sample->sys_time),
          static_cast<long>(sample->creation_time), static_cast<long>(sample->age));
  fprintf(fp, "percent cpu usage of this process: %5.2f\n", sample->cpuusage);
  fprintf(fp, "pid is %d, ppid is %d\n", sample->pid, sample->ppid);
  fprintf(fp, "\n");
}

void ProcAPI::printProcessSample(const ProcessSample* sample) {
  printProcessSample(stdout, sample);
}

void ProcAPI::queryStatistics(ProcApiQueryStatistics& out) { out = state().query_stats; }

void ProcAPI::listBuildStatistics(ProcApiListBuildStatistics& out) { out = state().build_stats; }

// A later question allocates the buffer and finds the offsets again; the statistics and the login
// handles are left as they were. A PerfBlock still open points into the freed buffer and must not
// be used afterwards, nor may a reference obtained from findCounterOffsets.
void ProcAPI::releaseAll() {
  procapi_internal::State& s = state();
  while (s.process_list) {
    ProcessSample* next = s.process_list->next;
    delete s.process_list;
    s.process_list = next;
  }
  // The table holds bare pointers, so each record is deleted before the table that leads to it.
  if (s.history) {
    int32_t pid = 0;
    procapi_internal::UsageHistory* record = nullptr;
    s.history->startIterations();
    while (s.history->iterate(pid, record)) delete record;
    delete s.history;
    s.history = nullptr;
  }
  delete s.offsets;
  s.offsets = nullptr;
  free(s.buffer);
  s.buffer = nullptr;
  s.buffer_size = 0;
  s.data_size = 0;
}

void ProcAPI::resetForTests() {
  releaseAll();
  procapi_internal::State& s = state();
  // login_handles_last is the index of the last handle, so -1 means none and the loop does not
  // run. releaseAll leaves these handles open.
  for (int i = 0; i <= s.login_handles_last; ++i) {
    quarlo_platform::close_process_handle(s.login_handles[i]);
  }
  s.login_handles_last = -1;
  s.last_sweep = 0;
  s.query_stats = ProcApiQueryStatistics{};
  s.build_stats = ProcApiListBuildStatistics{};
}

}  // namespace quarlo
