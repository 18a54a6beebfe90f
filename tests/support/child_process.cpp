/*
 * Starts programs for tests by fork and exec and gathers what they write through pipes. A one-off
 * run drains both output pipes until each reaches its end or the deadline passes, and only then
 * reaps the child, so a program with much output cannot block on a full pipe. A background process
 * keeps its pid, output descriptor and unread bytes between calls: it is started first, then read
 * or polled, and stopping it clears the pid and descriptor. Waits are cut into slices because the
 * deadline's remaining time is asked for again on each turn.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/machine_speed.h"

namespace quarlo_test {
namespace {

// How long a wait for a child's output sleeps before it reads the child's
// time again.
constexpr int64_t kSliceMs = 200;

// The pointers borrow the strings of argv, which must stay alive and unchanged until the exec;
// execvp needs the closing null.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137, so a program that itself exits with 137
// looks the same.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// On a non-blocking descriptor with nothing to read this returns at once, since EAGAIN counts as
// an error here.
void wait_for_end_of_input(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipes' own descriptors out of the program; the copies dup2 puts on 0,
  // 1 and 2 do not carry the flag. Otherwise a child reading its input would hold that pipe's
  // write end and never see the end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (!options.input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  std::vector<char*> args = c_argv(argv);
  pid_t pid = fork();
  if (pid == 0) {
    int in_fd = in_pipe[0] >= 0 ? in_pipe[0] : open("/dev/null", O_RDONLY);
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Removal comes first, so a name in both lists ends up set. putenv keeps the pointer itself,
    // which is good until the exec because options lives on in the child's memory.
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& entry : options.set_env) putenv(const_cast<char*>(entry.c_str()));
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    dprintf(2, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  // While the parent held a write end, its reads would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) {
    // The input fits the pipe, so the write cannot wait on the child.
    close(in_pipe[0]);
    if (pid > 0 && write(in_pipe[1], options.input.data(), options.input.size()) < 0) {
      ADD_FAILURE() << "writing the input of " << argv[0] << ": " << strerror(errno);
    }
    close(in_pipe[1]);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Widened before the multiplication, so a large number of seconds cannot overflow int.
  PeerDeadline deadline(int64_t(options.timeout_seconds) * 1000);
  bool out_open = true, err_open = true, killed = false;
  std::string err_line;
  char buf[65536];
  while (out_open || err_open) {
    // poll skips a negative descriptor, so a stream that has ended no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // Short slices: the time left is read again as the waits grow.
    const int wait_ms = int(std::min<int64_t>(deadline.remaining_ms(), kSliceMs));
    if (wait_ms <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0) {
        result.out.append(buf, size_t(n));
        continue;
      }
      result.err.append(buf, size_t(n));
      if (options.on_stderr_line) {
        // A line may span reads: "ab\nc" followed by "d\n" delivers "ab", then "cd".
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] == '\n') {
            options.on_stderr_line(err_line);
            err_line.clear();
          } else {
            err_line += buf[k];
          }
        }
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = decode_status(status);
  if (killed) {
    ADD_FAILURE() << argv[0] << " killed after " << options.timeout_seconds
                  << " s of its own time (" << deadline.took_ms() << " ms in all)";
  }
  return result;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// True means only that the fork worked; a program that cannot be executed shows up later as a
// child that exited with 127.
bool BackgroundProcess::start(const std::vector<std::string>& argv,
                              const std::string& stderr_path) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  // The standard-error file is opened here, not in the child, so it exists
  // as soon as start returns: a caller may read it at once.
  const int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (err_fd < 0) {
    ADD_FAILURE() << "cannot open " << stderr_path << ": " << strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  std::vector<char*> args = c_argv(argv);
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    setpgid(0, 0);  // its own group, so stopping it stops its workers too
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_fd);
  out_fd_ = out_pipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return false;
  }
  return true;
}

// Lines already buffered are returned before the deadline or descriptor is looked at. After
// reading "a\nbc" it returns "a" and keeps "bc" for the next call. An empty line also comes back
// as "".
std::string BackgroundProcess::read_line(int timeout_ms) {
  PeerDeadline deadline(timeout_ms);
  char buf[4096];
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const int wait_ms = int(std::min<int64_t>(deadline.remaining_ms(), kSliceMs));
    if (out_fd_ < 0 || wait_ms <= 0) return "";
    pollfd fd = {out_fd_, POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, size_t(n));
  }
}

bool BackgroundProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

void BackgroundProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    // The second signal reaches a child that has not yet made its own group, when the group kill
    // finds nothing.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    int status;
    // Up to 100 polls 20 ms apart give about 2 s to exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_ = -1;
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

char process_state(pid_t pid) {
  const std::optional<std::string> rest = proc_stat_after_name(std::to_string(pid));
  if (!rest) return 0;
  return rest->empty() ? '?' : (*rest)[0];
}

// The state is read before the clock, so even a zero limit gets one look.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (process_state(pid) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quarlo_test
