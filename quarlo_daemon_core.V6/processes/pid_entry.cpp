/*
 * Releases what a child's record still holds when it is destroyed: standard pipe ends, buffered
 * pipe text, session id and process handle.
 */
#include "quarlo_daemon_core.V6/processes/pid_entry.h"

#include <cstdlib>

#include "quarlo_platform/process_table.h"
#include "quarlo_platform/waits.h"

namespace quarlo {

PidEntry::PidEntry() = default;

PidEntry::~PidEntry() {
  for (int& pipe_end : std_pipes) {
    // Without a daemonCore the end is only marked -1.
    if (pipe_end != -1 && daemonCore) daemonCore->Close_Pipe(pipe_end);
    pipe_end = -1;
  }
  for (std::string*& buffer : pipe_buf) {
    delete buffer;
    buffer = nullptr;
  }
  std::free(child_session_id);
  // The record owns its process handle (a pidfd).
  if (hProcess >= 0) quarlo_platform::close_process_handle(hProcess);
  hProcess = -1;
}

}  // namespace quarlo
