// Process ids made from the performance block, and checks that a recorded
// process is still alive.
#include <cmath>

#include "quarlo_procapi/procapi.h"
#include "quarlo_procapi/procapi_internal.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {
namespace {

constexpr int kDefaultPrecisionRange = 4;
constexpr double kTimeUnitsInSeconds = 1.0;
constexpr int kControlTimeReadings = 5;

// The control time that a birthday is measured against. Process start
// times here are absolute, so it is always 0.
int64_t control_time(int& status) {
  status = PS_OK;
  return 0;
}

}  // namespace

int ProcAPI::makeProcessId(int32_t pid, ProcessId*& id, int& status, int* precision_range) {
  int64_t before = control_time(status);
  if (status != PS_OK) return 1;

  RawProcessCounters raw;
  bool steady = false;
  for (int reading = 0; reading < kControlTimeReadings; ++reading) {
    if (getRawCounters(pid, raw, status) != 0) return 1;
    const int64_t after = control_time(status);
    if (status != PS_OK) return 1;
    if (after == before) {
      steady = true;
      break;
    }
    before = after;
  }
  if (!steady) {
    status = PS_FAILED;
    dprintf(D_ALWAYS,
            "ProcAPI: Control time was too unstable to generate a signature for pid: %d\n", pid);
    return 1;
  }

  const int asked = precision_range ? *precision_range : kDefaultPrecisionRange;
  const int precision = static_cast<int>(std::ceil(asked * kTimeUnitsInSeconds));
  if (precision_range) *precision_range = precision;

  // The birthday: the start in whole seconds since the epoch, the same at
  // every reading of the same process.
  const int64_t birthday = static_cast<int64_t>(raw.start_ticks / raw.frequency) -
                           procapi_internal::kFileTimeEpochSeconds;
  id = new ProcessId(pid, raw.ppid, precision, kTimeUnitsInSeconds, birthday, before);
  return 0;
}

int ProcAPI::confirmProcessAlive(const ProcessId& recorded, int& status) {
  ProcessId* current = nullptr;
  if (makeProcessId(recorded.getPid(), current, status) != 0) {
    if (status == PS_NO_SUCH_PID) {
      status = PS_DEAD;
      return 0;
    }
    return 1;
  }
  const int same = recorded.isSameProcess(*current);
  delete current;
  switch (same) {
    case ProcessId::DIFFERENT_PROCESS: status = PS_DEAD; return 0;
    case ProcessId::SAME_PROCESS: status = PS_ALIVE; return 0;
    case ProcessId::UNCERTAIN_PROCESS: status = PS_UNCERTAIN; return 0;
    default:
      status = PS_FAILED;
      dprintf(D_ALWAYS,
              "ProcAPI: ProcessId::isSameProcess(..) returned an unexpected value for pid: %d\n",
              recorded.getPid());
      return 1;
  }
}

}  // namespace quarlo
