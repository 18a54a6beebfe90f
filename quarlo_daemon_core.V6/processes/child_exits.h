// What the rest of the daemon and its callers use of child processes beyond
// the DaemonCore members: DC_SERVICEWAITPIDS's handler as a plain function,
// whether a process is alive, and a process's ancestor record.
#pragma once

#include "quarlo_daemon_core.V6/children/pid_alive.h"
#include "quarlo_utils/process/pid_env_id.h"

namespace quarlo {

// DaemonCore::HandleDC_SERVICEWAITPIDS of the current daemon core, for a
// core set up without the daemon main (which registers the member itself).
int handle_dc_servicewaitpids(int signal_number);

// out cleared, then filled with the ancestor record of pid: -1 this
// process's own (from its environment), else a child's from the child
// table. Null when out is null or the pid is not a child.
PidEnvID* InfoEnvironmentID(PidEnvID* out, int pid);

// Makes a descriptor inheritable (flag true) or not; TRUE (1) also for a
// descriptor that is not open.
int SetFDInheritFlag(int fd, int flag);

}  // namespace quarlo
