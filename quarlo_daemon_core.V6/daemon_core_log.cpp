/*
 * Sends a log line to standard error with one raw, unbuffered write.
 */
#include "quarlo_daemon_core.V6/daemon_core_log.h"

#include <unistd.h>

#include <cstring>

namespace quarlo {

void daemon_core_log_always(const char* line) {
  const ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
  (void)ignored;
}

}  // namespace quarlo
