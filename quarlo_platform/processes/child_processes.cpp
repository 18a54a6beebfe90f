// Children started through pipes: start, timed wait, hard kill, and the
// reaper that takes over children their owner gave up on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/exec_report.h"
#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {
namespace {

int64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What is left of a wait that ends at `deadline` (no deadline: -1), as
// poll's int time-out.
int poll_timeout(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - monotonic_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int64_t deadline_after(int64_t timeout_ms) {
  return timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
}

void release(Child* child) {
  if (child->pidfd >= 0) close(child->pidfd);
  *child = Child{};
}

// A child process from fork runs only async-signal-safe calls until exec.
[[noreturn]] void exec_in_child(const char* const argv[], const ChildStdio& stdio, int report) {
  auto fail = [report]() {
    const int error = errno;
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
  };
  // Descriptors that sit on 0..2 would be overwritten by the first dup2:
  // move them above first. Every copy made here is close-on-exec; dup2
  // clears that flag on the standard descriptors alone.
  if (report <= 2) {
    report = fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) _exit(127);
  }
  int fds[3] = {stdio.in, stdio.out, stdio.err};
  for (int& fd : fds) {
    if (fd >= 0 && fd <= 2) {
      fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) fail();
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0 && dup2(fds[target], target) < 0) fail();
  }
  // The parent may have signals blocked on its thread; the program starts
  // with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], const_cast<char* const*>(argv));
  fail();
  _exit(127);
}

// Reaps the child when it has ended. 1 with *exit_code set; 0 while it
// runs (WNOHANG only); -1 with errno set (ECHILD: not ours to wait for).
int reap(Child* child, int flags, uint32_t* exit_code) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (info.si_pid == 0) return 0;
  *exit_code = child_exit_code(info.si_code, info.si_status);
  release(child);
  return 1;
}

// ---- the reaper of abandoned children --------------------------------------
//
// One thread, started on first use, waits on the abandoned children's pidfds
// (and on a wake-up pipe through which new ones are announced) and reaps
// each by its own pid as it ends. Children without a pidfd are looked at
// every 50 ms.

struct Reaper {
  std::mutex lock;
  std::vector<Child> children;
  int wake[2] = {-1, -1};
  pid_t thread_owner = -1;  // the process whose thread runs; a fork has none
};

Reaper& reaper() {
  static Reaper* instance = new Reaper;  // outlives every static destructor
  return *instance;
}

// Reaps what has ended; the caller holds the lock.
bool sweep_locked(Reaper& r) {
  bool any_without_pidfd = false;
  for (size_t i = 0; i < r.children.size();) {
    uint32_t ignored;
    // A child someone else reaped (ECHILD) is no longer ours to watch.
    if (reap(&r.children[i], WNOHANG, &ignored) != 0) {
      release(&r.children[i]);
      r.children.erase(r.children.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    if (r.children[i].pidfd < 0) any_without_pidfd = true;
    ++i;
  }
  return any_without_pidfd;
}

void reaper_loop() {
  Reaper& r = reaper();
  std::vector<pollfd> fds;
  int timeout = -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(r.lock);
      fds.assign(1, pollfd{r.wake[0], POLLIN, 0});
      for (const Child& child : r.children) {
        if (child.pidfd >= 0) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
      }
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      ssize_t ignored = read(r.wake[0], drain, sizeof drain);
      (void)ignored;
    }
    std::lock_guard<std::mutex> guard(r.lock);
    timeout = sweep_locked(r) ? 50 : -1;
  }
}

}  // namespace

uint32_t child_exit_code(int how, int status) {
  if (how == CLD_EXITED) return static_cast<uint32_t>(status);
  switch (status) {
    case SIGSEGV: return 0xC0000005u;
    case SIGBUS: return 0xC0000006u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGTRAP: return 0x80000003u;
    default: return 128u + static_cast<uint32_t>(status);
  }
}

bool make_pipe(int ends[2]) { return pipe2(ends, O_CLOEXEC) == 0; }

namespace {

// A failed start: errno and the thread's last error both say why.
bool start_failed(int error) {
  set_last_error_from_errno(error);
  errno = error;
  return false;
}

}  // namespace

bool start_child(const char* const argv[], const ChildStdio& stdio, Child* child) {
  if (argv == nullptr || argv[0] == nullptr || child == nullptr) return start_failed(EINVAL);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it unwritten.
  int report[2];
  if (!make_pipe(report)) return start_failed(errno);
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return start_failed(error);
  }
  if (pid == 0) exec_in_child(argv, stdio, report[1]);
  close(report[1]);
  const int exec_error = read_exec_report(report[0]);
  Child started;
  started.pid = pid;
  if (exec_error != 0) {
    uint32_t ignored;
    reap(&started, 0, &ignored);
    return start_failed(exec_error);
  }
  // Without a pidfd (an old kernel) timed waits look at the child now and
  // then instead.
  started.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  *child = started;
  return true;
}

int wait_child(Child* child, int64_t timeout_ms, uint32_t* exit_code) {
  if (child == nullptr || child->pid <= 0 || exit_code == nullptr) {
    errno = ECHILD;
    return -1;
  }
  if (timeout_ms < 0) return reap(child, 0, exit_code);
  const int64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    const int reaped = reap(child, WNOHANG, exit_code);
    if (reaped != 0) return reaped;
    const int left = poll_timeout(deadline);
    if (left == 0) return 0;
    if (child->pidfd >= 0) {
      pollfd ended{child->pidfd, POLLIN, 0};
      if (poll(&ended, 1, left) < 0 && errno != EINTR) return -1;
    } else {
      const timespec pause{0, (left < 10 ? left : 10) * 1000000L};
      nanosleep(&pause, nullptr);
    }
  }
}

bool kill_child(Child* child) {
  if (child == nullptr || child->pid <= 0) {
    errno = ESRCH;
    return false;
  }
  const bool sent = kill(child->pid, SIGKILL) == 0;
  uint32_t ignored;
  // A process killed in an uninterruptible wait dies only when the wait
  // ends: the reaper takes it then.
  if (wait_child(child, 2000, &ignored) != 1) abandon_child(child);
  return sent;
}

void abandon_child(Child* child) {
  if (child == nullptr || child->pid <= 0) return;
  uint32_t ignored;
  if (reap(child, WNOHANG, &ignored) != 0) {
    release(child);
    return;
  }
  Reaper& r = reaper();
  int wake = -1;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.children.push_back(*child);
    *child = Child{};
    if (r.wake[0] < 0 && pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (r.thread_owner != getpid()) {
      try {
        std::thread(reaper_loop).detach();
        r.thread_owner = getpid();
      } catch (const std::system_error&) {
        // No thread: what has ended is swept at the next abandon.
      }
    }
    sweep_locked(r);
    wake = r.wake[1];
  }
  // Non-blocking: a full pipe already holds a wake-up.
  ssize_t ignored_write = write(wake, "", 1);
  (void)ignored_write;
}

std::vector<std::string> split_command_line(const char* line) {
  std::vector<std::string> args;
  if (line == nullptr) return args;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char* p = line;
  for (;;) {
    while (is_space(*p)) ++p;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    while (*p != '\0' && (quoted || !is_space(*p))) {
      if (*p == '\\') {
        size_t n = 0;
        while (p[n] == '\\') ++n;
        if (p[n] == '"') {
          arg.append(n / 2, '\\');
          p += n;
          if (n % 2 == 1) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(n, '\\');
          p += n;
        }
      } else if (*p == '"') {
        quoted = !quoted;
        ++p;
      } else {
        arg += *p++;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace quarlo_platform
