/*
 * Starts child programs joined to the caller by one pipe and later collects their exit codes. The
 * my_popen variants reduce their input to an argument vector for popen_vector, which records
 * stream and child in a list shared by all threads under a mutex. my_pclose_within_ms takes that
 * record out again, closes the stream and waits, so a stream must be closed through this family
 * for its child to be reaped.
 */
#include "quarlo_utils/process/my_popen.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/quarlo_arglist.h"

namespace quarlo {
namespace {

// Every stream my_popen handed out and not yet closed, newest first.
struct PopenChild {
  FILE* fp;
  quarlo_platform::Child child;
  PopenChild* next;
};

// Guards popen_children and the next links; it is not held while a child is started or waited for.
std::mutex popen_children_lock;
PopenChild* popen_children = nullptr;

void remember_child(FILE* fp, const quarlo_platform::Child& child) {
  PopenChild* pe = new (std::nothrow) PopenChild{fp, child, nullptr};
  ASSERT(pe);
  std::lock_guard<std::mutex> guard(popen_children_lock);
  pe->next = popen_children;
  popen_children = pe;
}

// Takes the stream's record out of the list; false when there is none.
bool forget_child(FILE* fp, quarlo_platform::Child* child) {
  std::lock_guard<std::mutex> guard(popen_children_lock);
  // link points at the pointer leading to the current record, so removing the head needs no
  // special case.
  for (PopenChild** link = &popen_children; *link != nullptr; link = &(*link)->next) {
    if ((*link)->fp != fp) continue;
    PopenChild* found = *link;
    *link = found->next;
    *child = found->child;
    delete found;
    return true;
  }
  return false;
}

FILE* popen_vector(const char* const argv[], const char* mode, int options) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const bool reading = mode[0] == 'r';
  int ends[2];
  if (!quarlo_platform::make_pipe(ends)) {
    dprintf(D_ALWAYS, "my_popen: CreatePipe failed, err=%d\n", errno);
    return nullptr;
  }
  // ends[0] is the reading end of the pipe and ends[1] the writing end.
  const int parent_end = reading ? ends[0] : ends[1];
  const int child_end = reading ? ends[1] : ends[0];
  quarlo_platform::ChildStdio stdio;
  if (reading) {
    stdio.out = child_end;
    if (options & MY_POPEN_OPT_WANT_STDERR) stdio.err = child_end;
  } else {
    stdio.in = child_end;
  }
  // The child shares our standard output and error: what we wrote before
  // comes out before what it writes.
  std::fflush(stdout);
  std::fflush(stderr);
  quarlo_platform::Child child;
  if (!quarlo_platform::start_child(argv, stdio, &child)) {
    // Saved because closing the pipe and logging may change errno, which the caller reads.
    const int error = errno;
    quarlo_platform::close_pipe_end(ends[0]);
    quarlo_platform::close_pipe_end(ends[1]);
    if (!(options & MY_POPEN_OPT_FAIL_QUIETLY)) {
      dprintf(D_ALWAYS, "my_popen: CreateProcess failed err=%d\n", error);
    }
    errno = error;
    return nullptr;
  }
  // While we held a copy of the writing end, reading the child's output would never reach end of
  // file.
  quarlo_platform::close_pipe_end(child_end);
  FILE* fp = quarlo_platform::open_pipe_stream(parent_end, mode);
  if (fp == nullptr) {
    const int error = errno;
    dprintf(D_ALWAYS, "my_popen: _fdopen failed\n");
    quarlo_platform::close_pipe_end(parent_end);
    // Its pipe is gone; it ends on its own and is reaped then.
    quarlo_platform::abandon_child(&child);
    errno = error;
    return nullptr;
  }
  remember_child(fp, child);
  return fp;
}

// The result borrows its pointers from words, which must outlive it and stay unchanged.
std::vector<const char*> vector_of(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  return argv;
}

// A child whose own exit code equals one of the three also yields -1. 259 passes through, since a
// wait without limit leaves it no meaning but the child's own code. Codes above INT_MAX turn
// negative: 0xC0000005 becomes -1073741819.
int wait_code_as_int(uint32_t code) {
  if (code == MYPCLOSE_EX_NO_SUCH_FP || code == MYPCLOSE_EX_I_KILLED_IT ||
      code == MYPCLOSE_EX_STATUS_UNKNOWN) {
    return -1;
  }
  return static_cast<int>(code);
}

int run_and_wait(FILE* fp) { return fp == nullptr ? -1 : my_pclose_wait(fp); }

}  // namespace

FILE* my_popen(const char* command_line, const char* mode, int options) {
  const std::vector<std::string> words = quarlo_platform::split_command_line(command_line);
  const std::vector<const char*> argv = vector_of(words);
  return popen_vector(argv.data(), mode, options);
}

FILE* my_popen(const ArgList& args, const char* mode, int options, const Env* /*env*/,
               bool /*drop_privileges*/, const char* write_data) {
  // Refused before anything starts; an empty text counts as no data.
  if (write_data != nullptr && write_data[0] != '\0') {
    dprintf(D_ALWAYS, "my_popen: error - write_data option not supported on Windows\n");
    errno = ENOTSUP;
    return nullptr;
  }
  std::vector<const char*> argv;
  for (int i = 0; i < args.Count(); ++i) argv.push_back(args.ArgAt(i));
  argv.push_back(nullptr);
  return popen_vector(argv.data(), mode, options);
}

FILE* my_popen_argv(const char* const argv[], const char* mode, int options) {
  if (argv == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return popen_vector(argv, mode, options);
}

uint32_t my_pclose(FILE* fp, uint32_t seconds, bool kill_child) {
  // Widened before multiplying, as in 32 bits the product would overflow from 4294968 seconds on.
  const int64_t milliseconds =
      seconds == MYPCLOSE_WAIT_FOREVER ? -1 : static_cast<int64_t>(seconds) * 1000;
  return my_pclose_within_ms(fp, milliseconds, kill_child);
}

uint32_t my_pclose_within_ms(FILE* fp, int64_t milliseconds, bool kill_child) {
  if (fp == nullptr) return MYPCLOSE_EX_NO_SUCH_FP;
  quarlo_platform::Child child;
  // The record goes before fclose: afterwards another thread's new stream could get the same
  // address and be confused with this one.
  const bool ours = forget_child(fp, &child);
  // Closing before the wait gives a child reading its input the end of file it may need in order
  // to finish. A stream without a record is closed too.
  std::fclose(fp);
  if (!ours) return MYPCLOSE_EX_NO_SUCH_FP;
  uint32_t code = 0;
  // Gives 1 when the child ended, 0 when the time ran out; other results mean the exit code could
  // not be read.
  const int ended = quarlo_platform::wait_child(&child, milliseconds, &code);
  if (ended == 1) return code;
  if (ended == 0) {
    dprintf(D_FULLDEBUG, "my_pclose: Child process has not exited after %u seconds\n",
            static_cast<unsigned>(milliseconds / 1000));
    if (kill_child) {
      quarlo_platform::kill_child(&child);
      return MYPCLOSE_EX_I_KILLED_IT;
    }
    quarlo_platform::abandon_child(&child);
    return MYPCLOSE_STILL_ACTIVE;
  }
  dprintf(D_FULLDEBUG, "my_pclose: GetExitCodeProcess failed with error %d\n", errno);
  quarlo_platform::abandon_child(&child);
  return MYPCLOSE_EX_STATUS_UNKNOWN;
}

int my_pclose_wait(FILE* fp) {
  return wait_code_as_int(my_pclose(fp, MYPCLOSE_WAIT_FOREVER, false));
}

// Write mode gives the child a pipe as standard input; run_and_wait closes it at once, so the
// child reads end of file instead of our input.
int my_system(const ArgList& args, const Env* env) {
  return run_and_wait(my_popen(args, "w", 0, env));
}

int my_spawnl(const char* command_line) { return run_and_wait(my_popen(command_line, "w", 0)); }

int my_system_argv(const char* const argv[]) { return run_and_wait(my_popen_argv(argv, "w", 0)); }

}  // namespace quarlo
