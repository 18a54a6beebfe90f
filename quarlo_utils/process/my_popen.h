// Child programs connected to us by one pipe, in the manner of popen: the
// caller reads the child's standard output or writes its standard input
// through an ordinary buffered stream, then closes the stream and gets the
// child's exit code. Programs are run from an argument vector, never through
// a command interpreter; a command line is first split into one.
//
// Exit codes are the child's own; a child killed by a fault gives that
// fault's exception code (exit_code_is_exception), by another signal
// 128 + the signal number. my_pclose adds three codes of its own below.
//
// MyPopenTimer runs a program, collects its whole output within a time limit
// and says why it stopped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "quarlo_utils/files/opening/line_source.h"

namespace quarlo {

class ArgList;
class Env;

// Options of my_popen.
constexpr int MY_POPEN_OPT_WANT_STDERR = 1;   // reading: standard error into the pipe too
constexpr int MY_POPEN_OPT_FAIL_QUIETLY = 2;  // do not log a failure to start

// my_pclose's own results.
constexpr uint32_t MYPCLOSE_EX_NO_SUCH_FP = 0xB4B4B4B4u;      // stream not from my_popen
constexpr uint32_t MYPCLOSE_EX_I_KILLED_IT = 0x99099909u;     // not ended in time: killed
constexpr uint32_t MYPCLOSE_EX_STATUS_UNKNOWN = 0xDEADBEEFu;  // exit code unreadable
// What my_pclose without kill gives for a child still running.
constexpr uint32_t MYPCLOSE_STILL_ACTIVE = 259u;
// my_pclose's seconds: wait without limit.
constexpr uint32_t MYPCLOSE_WAIT_FOREVER = 0xFFFFFFFFu;

// Starts the program of the command line. A mode whose first character is
// 'r' reads the child's standard output (and its standard error too with
// MY_POPEN_OPT_WANT_STDERR; otherwise its standard error and input are
// ours); any other mode writes its standard input (its output and error are
// ours). The stream, or null with errno set.
FILE* my_popen(const char* command_line, const char* mode, int options = 0);
// The same for an argument list, executed as it is. The environment and the
// drop-privileges flag have no effect here; data to write is not supported,
// and asking for it fails.
FILE* my_popen(const ArgList& args, const char* mode, int options = 0, const Env* env = nullptr,
               bool drop_privileges = true, const char* write_data = nullptr);
// The same for a NULL-terminated argument vector.
FILE* my_popen_argv(const char* const argv[], const char* mode, int options = 0);

// Closes the stream and waits up to `seconds` (MYPCLOSE_WAIT_FOREVER: no
// limit) for its child. A child still running is killed with kill_child
// (MYPCLOSE_EX_I_KILLED_IT), or else left to end on its own and reaped then
// (MYPCLOSE_STILL_ACTIVE). The stream is closed in every case.
uint32_t my_pclose(FILE* fp, uint32_t seconds = MYPCLOSE_WAIT_FOREVER, bool kill_child = false);
// my_pclose with the wait in milliseconds (negative: no limit).
uint32_t my_pclose_within_ms(FILE* fp, int64_t milliseconds, bool kill_child);
// my_pclose without limit or kill; -1 in place of my_pclose's own codes.
int my_pclose_wait(FILE* fp);

// Run a program in write mode, close its input at once and wait for it: the
// exit code, or -1 when it could not be started.
int my_system(const ArgList& args, const Env* env = nullptr);
int my_spawnl(const char* command_line);
int my_system_argv(const char* const argv[]);

class MyPopenTimer {
 public:
  // Error codes besides errno values.
  static constexpr int ETIMEDOUT_CODE = 138;     // the time limit was reached
  static constexpr int NOT_INITIALIZED = 53278;  // no program started yet
  // Options of run().
  static constexpr unsigned WANT_STDERR = 1;
  static constexpr unsigned DONT_DROP_PRIVS = 0x80;

  MyPopenTimer() = default;
  virtual ~MyPopenTimer();
  MyPopenTimer(const MyPopenTimer&) = delete;
  MyPopenTimer& operator=(const MyPopenTimer&) = delete;

  // 0 when started; -1 while a program is running; else the error code
  // (2 for a missing program or directory).
  int start_program(const ArgList& args, bool also_stderr, const Env* env = nullptr,
                    bool drop_privileges = true, const char* write_data = nullptr);
  // Collects output until the child's output ends (then the child is closed,
  // waiting the rest of the limit, and killed if it outlives it) or until
  // `limit_seconds` after the start have passed. The error code: 0 when the
  // child finished, 138 at the limit.
  int read_output(time_t limit_seconds);
  // True when the child finished within the limit, with its exit status.
  bool wait_for_exit(time_t limit_seconds, int* exit_status);
  // The collected output ("" when none) once the child finished within the
  // limit; null otherwise. Valid until more output is collected or reset.
  const char* wait_for_output(time_t limit_seconds);
  // Closes the child, killing it when it has not ended within `seconds`;
  // true unless its exit code is an exception code.
  bool close_program(uint32_t seconds);
  // Closes a running child (5 seconds, no kill) and returns to the new state.
  void reset();
  const char* error_text() const;

  int error_code() const { return error_; }
  int exit_status() const { return status_; }
  time_t start_time() const { return start_time_; }
  int64_t output_size() const { return total_bytes_; }
  int run_time() const { return run_time_; }
  // The collected output line by line; starts again from the first line
  // whenever more output has been collected.
  MyStringCharSource& output() { return *output_; }

  // Runs the program and waits for it within the limit: its whole output as
  // a malloc'd text the caller frees, with the exit status in *exit_status;
  // or null with the error code there.
  static char* run(time_t limit_seconds, const ArgList& args, unsigned options, const Env* env,
                   int* exit_status);

 private:
  int64_t elapsed_ms() const;
  void append_output(const char* bytes, int64_t count);

  FILE* fp_ = nullptr;
  int status_ = 0;
  int error_ = NOT_INITIALIZED;
  time_t start_time_ = 0;
  std::unique_ptr<MyStringCharSource> output_ =
      std::make_unique<MyStringCharSource>(nullptr, false);
  char* output_text_ = nullptr;  // owned by output_
  int64_t total_bytes_ = 0;
  int run_time_ = 0;
  int64_t start_ms_ = 0;  // monotonic start, for the limit
};

}  // namespace quarlo
