/*
 * Wraps the host calls a process makes about itself: ids, descriptor limits, standard descriptors,
 * its executable's path and environment, and starting other programs. The functions stand alone,
 * and failures mostly come back as -1 or false with errno set. The one piece of shared state is
 * the fork counter at the end, raised by a handler in each forked child and read through
 * fork_generation.
 */
#include "quarlo_platform/processes/processes.h"

#include "quarlo_platform/processes/exec_report.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quarlo_platform {

ProcessId current_process_id() { return static_cast<ProcessId>(getpid()); }

namespace {

// An unlimited value becomes INT64_MAX; a plain cast would turn it into -1, which the callers
// return for failure.
int64_t soft_descriptor_limit(const rlimit& limit) {
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

int64_t raise_descriptor_limit(uint64_t cap) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // The target is the smaller of the hard limit and `cap`. It can also lower the soft limit: with
  // soft 4096 and cap 1024 the result is 1024.
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY || wanted > cap) wanted = static_cast<rlim_t>(cap);
  if (limit.rlim_cur != wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    // A refusal leaves the limit as it was, which is then the answer.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return soft_descriptor_limit(limit);
}

int64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return soft_descriptor_limit(limit);
}

// The null device is opened the wrong way round for each number, so reading 0 or writing 1 or 2
// fails instead of seeming to work. Without close-on-exec the numbers stay taken after an exec
// too.
bool hold_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the closed one: those below it are open.
    const int opened = open("/dev/null", (descriptor == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    // Another thread may have taken the number first; the descriptor just opened is then given
    // back.
    if (opened != descriptor) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

int replace_process_image(const char* path) {
  return execl(path, path, static_cast<char*>(nullptr));
}

ProcessId current_parent_process_id() { return static_cast<ProcessId>(getppid()); }

ThreadId current_thread_id() { return static_cast<ThreadId>(gettid()); }

bool executable_path(char* buffer, size_t size) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return false;
  }
  const ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length < 0) return false;
  // A full buffer may mean a cut path and leaves no room for the terminator: with size 16, 15
  // characters fit and 16 do not.
  if (static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  buffer[length] = '\0';
  return true;
}

// Returns the length when copied, or the size needed with terminator when not: "abc" gives 3 with
// size 4, but 4 with size 3. For 0, errno tells an unset variable (ENOENT) from an empty one (0).
int get_variable(const char* name, char* buffer, int size) {
  const char* value = getenv(name);
  if (value == nullptr) {
    errno = ENOENT;
    return 0;
  }
  const size_t length = std::strlen(value);
  if (length == 0) {
    errno = 0;
    return 0;
  }
  if (length + 1 > static_cast<size_t>(size) || buffer == nullptr) {
    return length + 1 > INT_MAX ? INT_MAX : static_cast<int>(length + 1);
  }
  std::memcpy(buffer, value, length + 1);
  return static_cast<int>(length);
}

bool set_variable(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool remove_variable(const char* name) { return unsetenv(name) == 0; }

char** environment_array() { return environ; }

int run_program_and_wait(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it unwritten.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(report[0]);
    close(report[1]);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    execvp(argv[0], const_cast<char* const*>(argv));
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // Must come before the read: while the parent holds a write end, the pipe never reaches its end.
  close(report[1]);
  const int exec_error = read_exec_report(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Checked only after waitpid, so the failed child is reaped and its 127 is not taken for the
  // program's own status.
  if (exec_error != 0) {
    errno = exec_error;
    return -1;
  }
  if (waited < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a program killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
std::atomic<unsigned long> forks_seen{0};
void count_fork_in_child() { forks_seen.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// The first call registers the handler, so earlier forks are not counted. A child sees one more
// than its parent did at the fork, and the parent's number stays; a value saved before the fork
// therefore no longer matches in the child.
unsigned long fork_generation() {
  static const bool watching = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  // Without the handler no fork can be seen: every call is a new
  // generation, so callers start afresh each time rather than share.
  if (!watching) return forks_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  return forks_seen.load(std::memory_order_relaxed);
}

}  // namespace quarlo_platform
