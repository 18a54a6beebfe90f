// The one place the process table writes to the log.
#pragma once

namespace quarlo {

// Logs one line at the always-on level.
void procapi_log_always(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quarlo
