#include "quarlo_daemon_core.V6/processes/pid_entry.h"

#include <cstdlib>

namespace quarlo {

PidEntry::PidEntry() = default;

PidEntry::~PidEntry() {
  // Closing a child's standard pipes comes with the pipes; until then a
  // record never holds one.
  for (std::string*& buffer : pipe_buf) {
    delete buffer;
    buffer = nullptr;
  }
  std::free(child_session_id);
}

}  // namespace quarlo
