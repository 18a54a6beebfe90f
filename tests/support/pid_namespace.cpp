#include "tests/support/pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/forked_output.h"

namespace quarlo_test {

namespace {

// The exit status the helper uses when the namespace could not be made; its
// output then holds the reason.
constexpr int kSetupFailed = 197;

[[noreturn]] void setup_failed(int out_fd, const char* step) {
  char text[256];
  int n = snprintf(text, sizeof text, "%s: %s", step, strerror(errno));
  if (n > 0 && write(out_fd, text, static_cast<size_t>(n)) < 0) _exit(kSetupFailed);
  _exit(kSetupFailed);
}

// Process 1 of the namespace: mounts its /proc, runs the body as process 2
// and reaps every orphan until the body ends. Its exit ends the namespace.
[[noreturn]] void namespace_init(const std::function<int(int)>& body, int out_fd) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) setup_failed(out_fd, "prctl");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    setup_failed(out_fd, "private mounts");
  }
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    setup_failed(out_fd, "mount /proc");
  }
  // The body's processes get pids from 100 on, clear of the low ids that
  // the process table takes for the idle and system processes.
  if (!set_next_pid(100)) setup_failed(out_fd, "ns_last_pid");
  pid_t worker = fork();
  if (worker < 0) setup_failed(out_fd, "fork");
  if (worker == 0) {
    int result = body(out_fd);
    fflush(stdout);
    _exit(result);
  }
  close(out_fd);
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid == worker) _exit(exit_code_of_wait_status(status));
    if (pid < 0 && errno != EINTR) _exit(kSetupFailed);
  }
}

}  // namespace

PidNamespaceRun run_in_pid_namespace(const std::function<int(int out_fd)>& body, int timeout_ms) {
  PidNamespaceRun run;
  if (geteuid() != 0) {
    run.problem = "a PID namespace needs root";
    return run;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.problem = std::string("pipe: ") + strerror(errno);
    return run;
  }
  // Nothing buffered here may come out twice through the forks.
  fflush(stdout);
  fflush(stderr);
  pid_t helper = fork();
  if (helper < 0) {
    run.problem = std::string("fork: ") + strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return run;
  }
  if (helper == 0) {
    // The helper enters the namespaces; its first child is their process 1.
    close(ends[0]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) setup_failed(ends[1], "unshare");
    pid_t init = fork();
    if (init < 0) setup_failed(ends[1], "fork");
    if (init == 0) namespace_init(body, ends[1]);
    close(ends[1]);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(exit_code_of_wait_status(status));
  }
  close(ends[1]);

  // The output ends when every process of the namespace is gone.
  // Killing the helper kills process 1 (its parent-death signal), and with
  // it the whole namespace.
  const ForkedOutput collected = collect_forked_output(ends[0], helper, timeout_ms);
  run.output = collected.output;
  run.exit_status = collected.exit_code;
  if (run.exit_status == kSetupFailed) {
    run.problem = run.output;
    run.output.clear();
    return run;
  }
  run.ran = true;
  return run;
}

bool set_next_pid(int pid) {
  int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid - 1);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace quarlo_test
