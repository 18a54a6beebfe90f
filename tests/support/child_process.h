// Child processes for tests: run a program to its end and collect what it
// wrote, or keep a server running in the background until the object dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarlo_test {

struct RunOptions {
  std::vector<std::string> set_env;    // "NAME=value" entries added to the environment
  std::vector<std::string> unset_env;  // names removed from the environment
  std::string working_dir;             // empty: the test's own
  std::string input;                   // standard input (at most a pipe's worth); empty: /dev/null
  // Called with each line of standard error as it arrives (without "\n").
  std::function<void(const std::string&)> on_stderr_line;
  // The child is killed after this much of its own time: its waits for a
  // processor, and those of the test's other children, do not count.
  int timeout_seconds = 120;
};

struct RunResult {
  int exit_status = -1;  // the exit status, or 128 + signal number
  std::string out;       // standard output
  std::string err;       // standard error
};

// Reads and drops bytes until the end of input; an error (other than an
// interrupted read) ends the wait too, so a bad descriptor cannot spin.
void wait_for_end_of_input(int fd);

// The process's state letter from /proc ('Z' for a zombie), or 0 once the
// process is gone (reaped).
char process_state(pid_t pid);

// True when the process is gone (reaped, not a zombie) within the limit.
bool gone_within(pid_t pid, std::chrono::milliseconds limit);

// Runs argv[0] (searched in PATH) with standard input from options.input.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program left running in the background; stopped (SIGTERM, then SIGKILL)
// when the object is destroyed. Its standard output can be read line by line,
// its standard error goes to a file of the caller's choice.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts the program; false (with a test failure) when it cannot.
  bool start(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null");
  // One line of its standard output, or "" when none came within the
  // time of the test's children (their waits for a processor do not count).
  std::string read_line(int timeout_ms = 10000);
  // Whether it still runs; one that ended is reaped, and never signalled
  // afterwards (its pid may already name another process).
  bool running();
  void stop();
  // The caller reaped the process itself: nothing is signalled or waited
  // for any more (its output pipe stays readable).
  void forget() { pid_ = -1; }
  pid_t pid() const { return pid_; }
  // Its wait status once running() found it ended and reaped it.
  std::optional<int> wait_status() const {
    return reaped_ ? std::optional<int>(status_) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace quarlo_test
