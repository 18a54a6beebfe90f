#include "quarlo_daemon_core.V6/processes/pid_entry.h"

#include <cstdlib>

#include "quarlo_platform/process_table.h"
#include "quarlo_platform/waits.h"

namespace quarlo {

PidEntry::PidEntry() = default;

PidEntry::~PidEntry() {
  // Until daemon-core pipes exist a record never holds a standard pipe.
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
