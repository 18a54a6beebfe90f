// Children with options: environment, working directory, inherited
// descriptors, process group, priority, identities, affinity and a
// suspended start, all set up in the child between fork and exec.
//
// The child reports back on a close-on-exec pipe in fixed records: a failed
// affinity (the child runs on), a failed set-up or exec (it exits 127), and,
// when suspended, that it is ready and waits for its release.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/processes.h"

extern char** environ;

namespace quarlo_platform {
namespace {

enum ReportKind : int { kAffinityFailed = 1, kStartFailed = 2, kWaitingForRelease = 3 };

struct Report {
  int kind;
  int error;
};

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

void send_report(int fd, int kind, int error) {
  const Report report{kind, error};
  ssize_t ignored = write(fd, &report, sizeof report);
  (void)ignored;
}

// Marks every descriptor from 3 up close-on-exec, whatever opened it.
void close_others_at_exec() {
  if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
  rlimit limit{};
  const long top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536;
  for (long fd = 3; fd < top; ++fd) {
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// Moves a descriptor that sits on a standard slot above them.
int lift(int fd) { return fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// head, the calling process's pid and tail into slot, without allocating.
void complete_pid_entry(char* slot, size_t size, const char* head, const char* tail) {
  if (!slot || size == 0) return;
  size_t at = 0;
  auto put = [&](char c) {
    if (at + 1 < size) slot[at++] = c;
  };
  for (const char* p = head; *p; ++p) put(*p);
  char digits[16];
  int n = 0;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); n == 0 || pid != 0; pid /= 10) {
    digits[n++] = static_cast<char>('0' + pid % 10);
  }
  while (n > 0) put(digits[--n]);
  for (const char* p = tail; *p; ++p) put(*p);
  slot[at] = '\0';
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const char* path, const char* const argv[], const SpawnOptions& options,
                            int report, int release, int release_write_end) {
  // Only the parent may hold the release pipe's write end, or closing it
  // would never end the wait below.
  if (release_write_end >= 0) close(release_write_end);
  auto fail = [&report]() {
    send_report(report, kStartFailed, errno);
    _exit(127);
  };
  report = lift(report);
  release = lift(release);
  if (report < 0) _exit(127);
  int fds[3] = {lift(options.stdio.in), lift(options.stdio.out), lift(options.stdio.err)};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0 && dup2(fds[target], target) < 0) fail();
  }
  close_others_at_exec();
  for (int fd : options.inherit) {
    if (fd > 2 && fcntl(fd, F_SETFD, 0) < 0) fail();
  }
  if (options.new_process_group && setpgid(0, 0) < 0) fail();
  if (options.low_priority && setpriority(PRIO_PROCESS, 0, 19) < 0) fail();
  if (options.switch_ids) {
    static_assert(sizeof(gid_t) == sizeof(uint32_t));
    const auto* groups = reinterpret_cast<const gid_t*>(options.groups.data());
    if (setgroups(options.groups.size(), groups) < 0) fail();
    if (setgid(options.gid) < 0 || setuid(options.uid) < 0) fail();
  }
  if (options.working_directory && *options.working_directory &&
      chdir(options.working_directory) < 0) {
    fail();
  }
  if (options.set_affinity) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : options.cpus) {
      if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &mask);
    }
    if (sched_setaffinity(0, sizeof mask, &mask) < 0) send_report(report, kAffinityFailed, errno);
  }
  complete_pid_entry(options.pid_entry_slot, options.pid_entry_size, options.pid_entry_head,
                     options.pid_entry_tail);
  if (options.suspended) {
    send_report(report, kWaitingForRelease, 0);
    char go = 0;
    ssize_t got;
    do {
      got = read(release, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const* env = options.environment ? const_cast<char* const*>(options.environment) : environ;
  execve(path, const_cast<char* const*>(argv), env);
  fail();
  _exit(127);
}

// Reads reports until the pipe ends or (when stop_at_waiting) the child
// says it waits; the start error, 0 when none came.
int read_reports(int fd, bool stop_at_waiting, int* affinity_error) {
  for (;;) {
    Report report{};
    ssize_t got;
    do {
      got = read(fd, &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) return 0;
    if (report.kind == kAffinityFailed && affinity_error) *affinity_error = report.error;
    if (report.kind == kStartFailed) return report.error != 0 ? report.error : ECHILD;
    if (report.kind == kWaitingForRelease && stop_at_waiting) return 0;
  }
}

bool failed(int error) {
  set_last_error_from_errno(error);
  errno = error;
  return false;
}

// Reaps a child that is known to be ending (it failed or was abandoned).
void reap_ended(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

bool spawn_child(const char* path, const char* const argv[], const SpawnOptions& options,
                 SpawnedChild* spawned) {
  if (!path || !argv || !argv[0] || !spawned) return failed(EINVAL);
  *spawned = SpawnedChild{};
  int report[2];
  if (!make_pipe(report)) return failed(errno);
  int release[2] = {-1, -1};
  if (options.suspended && !make_pipe(release)) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return failed(error);
  }
  const pid_t pid = fork();
  if (pid == 0) run_child(path, argv, options, report[1], release[0], release[1]);
  const int fork_error = errno;
  close(report[1]);
  close_if_open(release[0]);
  if (pid < 0) {
    close(report[0]);
    close_if_open(release[1]);
    return failed(fork_error);
  }
  // Both sides set the group, so it exists whichever runs first.
  if (options.new_process_group) setpgid(pid, pid);
  const int error = read_reports(report[0], options.suspended, &spawned->affinity_error);
  if (error != 0) {
    close(report[0]);
    close_if_open(release[1]);
    reap_ended(pid);
    return failed(error);
  }
  spawned->child.pid = pid;
  spawned->child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (options.suspended) {
    spawned->release_fd = release[1];
    spawned->exec_report = report[0];
  } else {
    close(report[0]);
  }
  return true;
}

bool release_child(SpawnedChild* spawned) {
  if (!spawned || spawned->release_fd < 0) return failed(EINVAL);
  const ssize_t sent = write(spawned->release_fd, "g", 1);
  const int write_error = errno;
  close_if_open(spawned->release_fd);
  if (sent != 1) {
    close_if_open(spawned->exec_report);
    return failed(write_error);
  }
  const int error = read_reports(spawned->exec_report, false, &spawned->affinity_error);
  close_if_open(spawned->exec_report);
  if (error != 0) {
    reap_ended(spawned->child.pid);
    if (spawned->child.pidfd >= 0) close(spawned->child.pidfd);
    spawned->child = Child{};
    return failed(error);
  }
  return true;
}

void abandon_suspended_child(SpawnedChild* spawned) {
  if (!spawned) return;
  close_if_open(spawned->release_fd);
  close_if_open(spawned->exec_report);
  if (spawned->child.pid > 0) reap_ended(spawned->child.pid);
  if (spawned->child.pidfd >= 0) close(spawned->child.pidfd);
  spawned->child = Child{};
}

int reap_child_handle(int pidfd, bool no_wait, uint32_t* exit_code) {
#ifndef P_PIDFD
  constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (no_wait ? WNOHANG : 0));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (info.si_pid == 0) return 0;
  if (exit_code) *exit_code = child_exit_code(info.si_code, info.si_status);
  return 1;
}

}  // namespace quarlo_platform
