// What a forked helper writes on a pipe, collected with a time limit, and
// its exit: shared by the tests' namespace runners.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarlo_test {

// The exit code of a wait status: the process's own code, or 128 + the
// signal that ended it, or -1.
int exit_code_of_wait_status(int status);

// Reads `read_fd` until every writer has closed it or `timeout_ms` has
// passed, closes it, and reaps `child`, killing it first (SIGKILL) on a
// time-out. The exit code is 128 + SIGKILL after a time-out.
struct ForkedOutput {
  std::string output;
  int exit_code = -1;
};
ForkedOutput collect_forked_output(int read_fd, pid_t child, int timeout_ms);

}  // namespace quarlo_test
