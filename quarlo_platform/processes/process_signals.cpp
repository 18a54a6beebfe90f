#include "quarlo_platform/processes/process_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/own_thread_suspension.h"
#include "quarlo_platform/processes/proc_files.h"
#include "quarlo_platform/processes/process_table.h"

namespace quarlo_platform {
namespace {

using ThreadKey = std::pair<ProcessId, ThreadId>;

// A process some of whose threads are suspended: the pidfd its signals go
// through, and the sum of its threads' counts.
struct StoppedProcess {
  int pidfd = -1;
  uint64_t total = 0;
};

struct Suspensions {
  std::mutex lock;
  std::map<ThreadKey, uint32_t> counts;
  std::map<ProcessId, StoppedProcess> processes;
};

Suspensions& suspensions() {
  static Suspensions* s = new Suspensions;  // never destroyed: used until exit
  return *s;
}

// A process or thread that is gone reads as the platform's "invalid
// parameter", as opening one that does not exist does there.
void set_error_from(int host_errno) {
  if (host_errno == ESRCH || host_errno == ENOENT) {
    set_last_error(kErrorInvalidParameter);
  } else {
    set_last_error_from_errno(host_errno);
  }
}

// The process and thread a handle from open_thread_handle names: its
// descriptor's path is /proc/<pid>/task/<tid>.
bool identify_thread(int handle, ProcessId& pid, ThreadId& tid) {
  if (handle < 0) return false;
  char link[64];
  char target[128];
  snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  unsigned p = 0;
  unsigned t = 0;
  int end = 0;
  if (sscanf(target, "/proc/%u/task/%u%n", &p, &t, &end) != 2 || p == 0 || t == 0) return false;
  if (target[end] != '\0' && target[end] != ' ') return false;  // " (deleted)" may follow
  pid = p;
  tid = t;
  return true;
}

// 0 while the handle's thread exists, else the errno that says it is gone.
int thread_gone_error(int handle) {
  const int fd = openat(handle, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// SIGSTOP takes effect when each thread next runs, and a thread being
// created meanwhile joins the stop only once it exists. Until every thread
// stands still the process may still start threads that no caller has seen,
// so the first suspension waits for the whole stop (bounded: a thread in an
// uninterruptible wait stops only when it leaves it; the callers' repeated
// passes deal with what the bound leaves).
void wait_until_stopped(ProcessId pid) {
  constexpr auto kBound = std::chrono::seconds(2);
  const auto end = std::chrono::steady_clock::now() + kBound;
  std::vector<ThreadId> tids;
  char path[64];
  for (;;) {
    if (!list_thread_ids(pid, tids)) return;  // gone
    bool stopped = true;
    for (const ThreadId tid : tids) {
      snprintf(path, sizeof path, "/proc/%u/task/%u/stat", pid, tid);
      proc_files::StatLine line;
      int error = 0;
      if (!proc_files::read_stat_line(path, line, error)) continue;  // ended meanwhile
      if (line.state != 'T' && line.state != 't' && line.state != 'Z' && line.state != 'X') {
        stopped = false;
        break;
      }
    }
    if (stopped || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A thread of this process is held alone: the first count parks it.
int32_t suspend_own_thread(Suspensions& s, ThreadId tid, int thread_handle) {
  uint32_t& count = s.counts[{current_process_id(), tid}];
  if (count == 0) {
    const uint32_t error = park_own_thread(tid, thread_handle);
    if (error != kErrorSuccess) {
      s.counts.erase({current_process_id(), tid});
      set_last_error(error);
      return -1;
    }
  }
  set_last_error(kErrorSuccess);
  return static_cast<int32_t>(count++);
}

}  // namespace

int32_t suspend_thread(int thread_handle) {
  ProcessId pid = 0;
  ThreadId tid = 0;
  if (!identify_thread(thread_handle, pid, tid)) {
    set_last_error(kErrorInvalidHandle);
    return -1;
  }
  const bool own_process = pid == current_process_id();
  if (own_process && tid == current_thread_id()) {
    set_last_error(kErrorNotSupported);
    return -1;
  }
  if (const int gone = thread_gone_error(thread_handle)) {
    set_error_from(gone);
    return -1;
  }
  Suspensions& s = suspensions();
  std::lock_guard<std::mutex> hold(s.lock);
  if (own_process) return suspend_own_thread(s, tid, thread_handle);
  StoppedProcess& process = s.processes[pid];
  if (process.total == 0) {
    process.pidfd = open_process_handle(pid);
    if (process.pidfd < 0 || send_signal(process.pidfd, SIGSTOP) != 0) {
      const int error = errno;
      if (process.pidfd >= 0) close(process.pidfd);
      s.processes.erase(pid);
      set_error_from(error);
      return -1;
    }
    wait_until_stopped(pid);
  }
  ++process.total;
  const uint32_t previous = s.counts[{pid, tid}]++;
  set_last_error(kErrorSuccess);
  return static_cast<int32_t>(previous);
}

int32_t resume_thread(int thread_handle) {
  ProcessId pid = 0;
  ThreadId tid = 0;
  if (!identify_thread(thread_handle, pid, tid)) {
    set_last_error(kErrorInvalidHandle);
    return -1;
  }
  Suspensions& s = suspensions();
  std::lock_guard<std::mutex> hold(s.lock);
  const auto count = s.counts.find({pid, tid});
  if (count == s.counts.end()) {
    if (const int gone = thread_gone_error(thread_handle)) {
      set_error_from(gone);
      return -1;
    }
    set_last_error(kErrorSuccess);
    return 0;
  }
  const uint32_t previous = count->second;
  if (--count->second == 0) {
    s.counts.erase(count);
    if (pid == current_process_id()) release_own_thread(tid);
  }
  const auto process = s.processes.find(pid);
  if (process != s.processes.end() && --process->second.total == 0) {
    // A process that died while stopped has nothing left to continue.
    send_signal(process->second.pidfd, SIGCONT);
    close(process->second.pidfd);
    s.processes.erase(process);
  }
  set_last_error(kErrorSuccess);
  return static_cast<int32_t>(previous);
}

uint32_t thread_suspend_count(ProcessId pid, ThreadId tid) {
  Suspensions& s = suspensions();
  std::lock_guard<std::mutex> hold(s.lock);
  const auto count = s.counts.find({pid, tid});
  return count == s.counts.end() ? 0 : count->second;
}

bool terminate_process(int process_handle) {
  if (send_signal(process_handle, SIGKILL) != 0) {
    set_error_from(errno);
    return false;
  }
  set_last_error(kErrorSuccess);
  return true;
}

bool stop_process_now(ProcessId pid) {
  if (pid <= 1) {
    errno = EINVAL;
    return false;
  }
  return kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
}

}  // namespace quarlo_platform
