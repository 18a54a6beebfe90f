// Usage sampling: CPU usage and page-fault rates from the change since a
// process's previous sample.
#include <cstdint>

#include "jovalin/values/value.h"
#include "quarlo_procapi/procapi.h"
#include "quarlo_procapi/procapi_internal.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

using procapi_internal::UsageHistory;

namespace {

constexpr double kSweepInterval = 3600;
// A process whose recorded creation time differs by more than this is
// another process that got the same id.
constexpr int64_t kCreationSlack = 2;

HashTable<int32_t, UsageHistory*>& history() {
  procapi_internal::State& s = procapi_internal::state();
  if (!s.history) s.history = new HashTable<int32_t, UsageHistory*>(hash_long);
  return *s.history;
}

// count / seconds, truncated into a rate; a negative age gives no rate
// rather than one wrapped into the billions.
uint32_t rate(double count, double seconds) {
  const int64_t per_second = jovalin::TruncateToInt64(count / seconds);
  if (per_second < 0) return 0;
  return per_second > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(per_second);
}

// Records not refreshed since the last sweep go; the others are marked.
void sweep_stale_records(HashTable<int32_t, UsageHistory*>& table) {
  int32_t pid = 0;
  UsageHistory* record = nullptr;
  table.startIterations();
  while (table.iterate(pid, record)) {
    if (record->stale) {
      table.remove(pid);
      delete record;
    } else {
      record->stale = true;
    }
  }
}

}  // namespace

void ProcAPI::sampleUsage(ProcessSample* sample, double cpu_seconds, uint32_t major_faults,
                          uint32_t minor_faults, double now) {
  procapi_internal::State& s = procapi_internal::state();
  HashTable<int32_t, UsageHistory*>& table = history();

  if (now - s.last_sweep > kSweepInterval) {
    s.last_sweep = now;
    sweep_stale_records(table);
  }

  UsageHistory* previous = nullptr;
  if (table.findValue(sample->pid, previous) == 0) {
    const int64_t apart = previous->creation_time - sample->creation_time;
    if (apart > kCreationSlack || apart < -kCreationSlack) {
      table.remove(sample->pid);
      delete previous;
      previous = nullptr;
    }
  } else {
    previous = nullptr;
  }

  UsageHistory fresh{};
  fresh.sample_time = now;
  fresh.cpu_seconds = cpu_seconds;
  fresh.major_faults = major_faults;
  fresh.minor_faults = minor_faults;

  if (!previous) {
    if (sample->age != 0) {
      sample->cpuusage = cpu_seconds / sample->age * 100;
      sample->major_faults = rate(major_faults, sample->age);
      sample->minor_faults = rate(minor_faults, sample->age);
    } else {
      sample->cpuusage = 0;
      sample->major_faults = 0;
      sample->minor_faults = 0;
    }
  } else {
    previous->stale = false;
    const double elapsed = now - previous->sample_time;
    if (previous->cpu_seconds > cpu_seconds) {
      // CPU time does not run backwards: keep the last figures.
      sample->cpuusage = previous->cpuusage;
      sample->major_faults = previous->major_fault_rate;
      sample->minor_faults = previous->minor_fault_rate;
    } else if (elapsed < 1) {
      // Too soon to measure: repeat the last figures and keep measuring
      // from the older sample.
      sample->cpuusage = previous->cpuusage;
      sample->major_faults = previous->major_fault_rate;
      sample->minor_faults = previous->minor_fault_rate;
      fresh.sample_time = previous->sample_time;
      fresh.cpu_seconds = previous->cpu_seconds;
      fresh.major_faults = previous->major_faults;
      fresh.minor_faults = previous->minor_faults;
    } else {
      sample->cpuusage = (cpu_seconds - previous->cpu_seconds) / elapsed * 100;
      // The counters are 32-bit and wrap: the difference is taken modulo.
      sample->major_faults =
          rate(static_cast<uint32_t>(major_faults - previous->major_faults), elapsed);
      sample->minor_faults =
          rate(static_cast<uint32_t>(minor_faults - previous->minor_faults), elapsed);
    }
    table.remove(sample->pid);
    delete previous;
  }

  auto* record = new UsageHistory(fresh);
  record->cpuusage = sample->cpuusage;
  record->major_fault_rate = sample->major_faults;
  record->minor_fault_rate = sample->minor_faults;
  record->creation_time = sample->creation_time;
  record->stale = false;
  table.insert(sample->pid, record, true);

  if (sample->cpuusage < 0) {
    dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, cpuusage = %f\n", sample->pid,
            sample->cpuusage);
    sample->cpuusage = 0;
  }
  if (sample->user_time < 0) {
    dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, user_time = %ld\n", sample->pid,
            static_cast<long>(sample->user_time));
    sample->user_time = 0;
  }
  if (sample->sys_time < 0) {
    dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, sys_time = %ld\n", sample->pid,
            static_cast<long>(sample->sys_time));
    sample->sys_time = 0;
  }
  if (sample->age < 0) {
    dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, age = %ld\n", sample->pid,
            static_cast<long>(sample->age));
    sample->age = 0;
  }
}

}  // namespace quarlo
