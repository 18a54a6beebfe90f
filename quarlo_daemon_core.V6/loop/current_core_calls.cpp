// The free functions of the daemon core's API that act on the process's
// daemon core, whichever room does the work.
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/process/setenv.h"

namespace quarlo {

int handle_dc_servicewaitpids(int signal_number) {
  DaemonCore* core = DaemonCore::current();
  return core ? core->HandleDC_SERVICEWAITPIDS(signal_number) : 1;
}

PidEnvID* InfoEnvironmentID(PidEnvID* out, int pid) {
  if (!out) return nullptr;
  out->reset();
  if (pid == -1) {
    if (out->fromEnvironment(process_environ()) == 1) {
      EXCEPT(
          "DaemonCore::InfoEnvironmentID: Programmer error. Tried to overstuff a PidEntryID "
          "array.");
    }
    return out;
  }
  DaemonCore* core = DaemonCore::current();
  const PidEntry* entry = core ? core->findPidEntry(pid) : nullptr;
  if (!entry) return nullptr;
  out->copyFrom(entry->penvid);
  return out;
}

}  // namespace quarlo
