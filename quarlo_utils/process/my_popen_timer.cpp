/*
 * Runs a child program, gathers its output and holds it to a time limit. start_program opens the
 * pipe and notes the start time; read_output then does the work behind wait_for_exit and
 * wait_for_output, collecting bytes until the output ends, a read fails or the limit passes. fp_
 * is non-null while the pipe is open, and error_ decides what may follow: 0 or a timeout allows
 * another wait, other values refuse it. run goes through the whole sequence on a local object and
 * hands back a copy of the output.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/process/my_popen.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {
namespace {

constexpr size_t kChunkSize = 8192;

// The steady clock does not jump when the wall clock is set, so limits measured with it hold.
int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MyPopenTimer::~MyPopenTimer() { reset(); }

int64_t MyPopenTimer::elapsed_ms() const { return monotonic_ms() - start_ms_; }

int MyPopenTimer::start_program(const ArgList& args, bool also_stderr, const Env* env,
                                bool drop_privileges, const char* write_data) {
  // One object drives one program at a time; -1 stays apart from the errno values returned below.
  if (fp_ != nullptr) return -1;
  status_ = 0;
  error_ = 0;
  const int options = also_stderr ? MY_POPEN_OPT_WANT_STDERR | MY_POPEN_OPT_FAIL_QUIETLY
                                  : MY_POPEN_OPT_FAIL_QUIETLY;
  // Both error records are cleared so that what is read after a failed my_popen cannot be left
  // over from earlier calls.
  errno = 0;
  quarlo_platform::set_last_error(quarlo_platform::kErrorSuccess);
  fp_ = my_popen(args, "rb", options, env, drop_privileges, write_data);
  if (fp_ != nullptr) {
    start_time_ = std::time(nullptr);
    start_ms_ = monotonic_ms();
    return 0;
  }
  error_ = errno;
  // A missing file or path is "no such file" whichever the host said.
  const uint32_t last = quarlo_platform::last_error();
  if (last == quarlo_platform::kErrorFileNotFound || last == quarlo_platform::kErrorPathNotFound) {
    error_ = ENOENT;
  }
  // A start that failed never answers "started".
  if (error_ == 0) error_ = EINVAL;
  return error_;
}

// The limit counts from the program's start, not from this call: with a limit of 10 and 4 seconds
// gone, the first read waits at most 6,000 ms. After a timeout with the pipe still open, a later
// call with a larger limit goes on reading and adds to the text. Once fp_ is null, the stored
// result is returned again.
int MyPopenTimer::read_output(time_t limit_seconds) {
  if (fp_ == nullptr) return error_;
  const int fd = fileno(fp_);
  const int64_t limit_ms = static_cast<int64_t>(limit_seconds) * 1000;
  std::vector<std::unique_ptr<char[]>> chunks;
  size_t used = kChunkSize;  // of the last chunk; full means a new one is due
  int64_t count = 0;
  for (;;) {
    if (used == kChunkSize) {
      chunks.push_back(std::make_unique<char[]>(kChunkSize));
      used = 0;
    }
    const int64_t left = limit_ms - elapsed_ms();
    const int64_t got = quarlo_platform::read_with_timeout(fd, chunks.back().get() + used,
                                                           kChunkSize - used, left < 0 ? 0 : left);
    if (got > 0) {
      used += static_cast<size_t>(got);
      count += got;
    } else if (got == 0) {
      // The output ended: the child gets what is left of the limit to exit.
      const int64_t rest = limit_ms - elapsed_ms();
      const uint32_t code = my_pclose_within_ms(fp_, rest < 0 ? 0 : rest, true);
      fp_ = nullptr;
      // Whole seconds, rounded down: 2,999 ms gives 2.
      run_time_ = static_cast<int>(elapsed_ms() / 1000);
      if (code == MYPCLOSE_EX_I_KILLED_IT) {
        // It outlived the limit and was killed: no exit status to give.
        error_ = ETIMEDOUT_CODE;
      } else {
        status_ = static_cast<int>(code);
        error_ = 0;
      }
      break;
    } else if (errno != ETIMEDOUT) {
      // fp_ stays open after a failed read, so close_program or reset still has to close it.
      error_ = errno;
      break;
    }
    // Checked after successful reads too; otherwise a program that keeps writing would never reach
    // its limit.
    if (elapsed_ms() >= limit_ms) {
      error_ = ETIMEDOUT_CODE;
      break;
    }
  }
  // Bytes read before a timeout or an error are kept as well, so the next call can continue after
  // them.
  if (count > 0) {
    size_t remaining = static_cast<size_t>(count);
    std::vector<char> bytes;
    bytes.reserve(remaining);
    for (const auto& chunk : chunks) {
      // A chunk is filled before the next is added, so only the last can be partly used: 10,000
      // bytes are taken as 8,192 and 1,808.
      const size_t take = remaining < kChunkSize ? remaining : kChunkSize;
      bytes.insert(bytes.end(), chunk.get(), chunk.get() + take);
      remaining -= take;
    }
    append_output(bytes.data(), count);
  }
  return error_;
}

void MyPopenTimer::append_output(const char* bytes, int64_t count) {
  const size_t old_size = static_cast<size_t>(total_bytes_);
  char* text = static_cast<char*>(std::malloc(old_size + static_cast<size_t>(count) + 1));
  ASSERT(text);
  // The old text is copied before output_ is replaced below, because that destroys the source
  // built over it.
  if (old_size > 0) std::memcpy(text, output_text_, old_size);
  std::memcpy(text + old_size, bytes, static_cast<size_t>(count));
  text[old_size + static_cast<size_t>(count)] = '\0';
  output_ = std::make_unique<MyStringCharSource>(text, true);
  output_text_ = text;
  total_bytes_ += count;
}

bool MyPopenTimer::wait_for_exit(time_t limit_seconds, int* exit_status) {
  if (error_ != 0 && error_ != ETIMEDOUT_CODE) return false;
  if (read_output(limit_seconds) != 0) return false;
  if (exit_status != nullptr) *exit_status = status_;
  return true;
}

// The returned text belongs to this object and lasts only until more output is appended or the
// object is reset.
const char* MyPopenTimer::wait_for_output(time_t limit_seconds) {
  if (error_ != 0 && error_ != ETIMEDOUT_CODE) return nullptr;
  if (read_output(limit_seconds) != 0) return nullptr;
  return output_text_ != nullptr ? output_text_ : "";
}

bool MyPopenTimer::close_program(uint32_t seconds) {
  // After read_output has seen the end of the output, fp_ is null and the status stored there is
  // used, so the pipe is not closed twice.
  if (fp_ != nullptr) {
    status_ = static_cast<int>(my_pclose(fp_, seconds, true));
    fp_ = nullptr;
    run_time_ = static_cast<int>(elapsed_ms() / 1000);
  }
  return !exit_code_is_exception(static_cast<uint32_t>(status_));
}

void MyPopenTimer::reset() {
  if (fp_ != nullptr) {
    my_pclose(fp_, 5, false);
    fp_ = nullptr;
  }
  status_ = 0;
  error_ = NOT_INITIALIZED;
  start_time_ = 0;
  start_ms_ = 0;
  output_ = std::make_unique<MyStringCharSource>(nullptr, false);
  output_text_ = nullptr;
  total_bytes_ = 0;
  run_time_ = 0;
}

const char* MyPopenTimer::error_text() const {
  switch (error_) {
    case 0: return "";
    case ETIMEDOUT_CODE: return "Timed out waiting for program to exit";
    case NOT_INITIALIZED: return "start_program was never called";
    default: return std::strerror(error_);
  }
}

char* MyPopenTimer::run(time_t limit_seconds, const ArgList& args, unsigned options, const Env* env,
                        int* exit_status) {
  MyPopenTimer program;
  const int started = program.start_program(args, (options & WANT_STDERR) != 0, env,
                                            (options & DONT_DROP_PRIVS) == 0);
  if (exit_status != nullptr) *exit_status = started;
  // A positive start error passes this test; wait_for_exit then refuses because error_ is set, and
  // the code reaches exit_status at the end.
  if (started < 0) return nullptr;
  int status = 0;
  if (program.wait_for_exit(limit_seconds, &status)) {
    program.close_program(1);
    if (exit_status != nullptr) *exit_status = status;
    const int64_t size = program.total_bytes_;
    // The output buffer goes away with the local object, so the caller gets its own malloc copy
    // and must free it.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    ASSERT(text);
    if (size > 0) std::memcpy(text, program.output_text_, static_cast<size_t>(size));
    text[size] = '\0';
    return text;
  }
  program.close_program(1);
  if (exit_status != nullptr) *exit_status = program.error_;
  return nullptr;
}

}  // namespace quarlo
