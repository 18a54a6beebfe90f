#include "quarlo_daemon_core.V6/children/pid_alive.h"

#include <cerrno>

#include "quarlo_platform/processes/process_table.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool IsPidAlive(int pid) {
  const int handle =
      quarlo_platform::open_process_handle(static_cast<quarlo_platform::ProcessId>(pid));
  if (handle < 0) {
    const int error = errno;
    dprintf(D_FULLDEBUG, "DaemonCore::IsPidAlive(): OpenProcess failed\n");
    return error == EPERM;
  }
  int error = 0;
  // An ended process not yet reaped is not alive, as one with an exit code.
  const bool running =
      quarlo_platform::process_is_running(static_cast<quarlo_platform::ProcessId>(pid), error);
  quarlo_platform::close_process_handle(handle);
  return running || error == EPERM;
}

}  // namespace quarlo
