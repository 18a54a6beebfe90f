#include "quarlo_daemon_core.V6/children/pid_entry.h"

#include <cstdlib>

#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/waits.h"

namespace quarlo {

PidEntry::PidEntry() = default;

PidEntry::~PidEntry() {
  for (int& pipe_end : std_pipes) {
    if (pipe_end != -1 && daemonCore) daemonCore->Close_Pipe(pipe_end);
    pipe_end = -1;
  }
  for (std::string*& buffer : pipe_buf) {
    delete buffer;
    buffer = nullptr;
  }
  std::free(child_session_id);
  // The record owns its process handle (a pidfd).
  if (h_process >= 0) quarlo_platform::close_process_handle(h_process);
  h_process = -1;
  if (suspend_handle >= 0) {
    // A thread held after its function returned is let go, so that it can
    // end; nobody could continue it once its record is gone.
    while (quarlo_platform::resume_thread(suspend_handle) > 1) {
    }
    quarlo_platform::close_thread_handle(suspend_handle);
  }
  suspend_handle = -1;
}

}  // namespace quarlo
