// The crash path's log lines.
#pragma once

namespace quarlo {

// Logs one fixed line at the always-on level; safe to call from the crash
// reporter's fault handler as far as the log itself allows.
void daemon_core_log_always(const char* line);

}  // namespace quarlo
