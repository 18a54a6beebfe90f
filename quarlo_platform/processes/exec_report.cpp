/*
 * Blocks until the child writes or every write end is closed, so the caller must drop its own
 * write end first.
 */
#include "quarlo_platform/processes/exec_report.h"

#include <unistd.h>

#include <cerrno>

namespace quarlo_platform {

int read_exec_report(int read_end) {
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(read_end, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(read_end);
  return got == static_cast<ssize_t>(sizeof exec_error) ? exec_error : 0;
}

}  // namespace quarlo_platform
