/*
 * Drains a child's pipe against one overall deadline, then reaps the child and turns its wait
 * status into a shell-style exit code. The caller must close its own copy of the write end first,
 * since an open one keeps end of file from coming.
 */
#include "tests/support/forked_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quarlo_test {

int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ForkedOutput collect_forked_output(int read_fd, pid_t child, int timeout_ms) {
  ForkedOutput result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd item{read_fd, POLLIN, 0};
    // poll gets what remains of the deadline, so steady output cannot extend it; with nothing
    // left, 0 takes the time-out path without polling.
    int ready = left.count() > 0 ? poll(&item, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(read_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(read_fd);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = timed_out ? 128 + SIGKILL : exit_code_of_wait_status(status);
  return result;
}

}  // namespace quarlo_test
