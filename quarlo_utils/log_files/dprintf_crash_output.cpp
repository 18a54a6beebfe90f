// Raw crash output: lines written to the main log (or standard error) when
// the process is about to end and the heap may not be usable. Only
// descriptors, fixed buffers and our own number conversion; the host calls
// (write, close, getpid) stay here rather than behind the platform layer so
// that this path calls nothing that could allocate or take a lock.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "quarlo_platform/faults/backtrace.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Picks the descriptor for one raw message: the main log when logging is configured and the first
// output is a file, otherwise standard error. The log is opened afresh by path, so nothing depends
// on the stream or its buffer. The caller owns the result and closes it unless it is
// STDERR_FILENO.
int open_raw_target() {
  if (dprintf_is_configured() && DebugLogs && !DebugLogs->empty() &&
      DebugLogs->front().kind == DebugOutputFile) {
    const int fd = quarlo_platform::open_own_file(
        DebugLogs->front().path.c_str(), _O_CREAT | _O_WRONLY | _O_APPEND | _O_NOINHERIT, 0644);
    if (fd >= 0) return fd;
  }
  return STDERR_FILENO;
}

// write may take only part of the text, so the loop advances by what was taken. An interrupted
// call is repeated; on other errors the rest is dropped, since there is nowhere left to report it.
void raw_put(int fd, const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void raw_number(int fd, uint64_t value, int base, int min_digits) {
  char digits[32];
  int n = 0;
  // Digits come out lowest first and are reversed below. The loop body runs once even for zero,
  // which therefore prints as "0". The widest 64-bit decimal has 20 digits, so both buffers have
  // room.
  do {
    digits[n++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  while (n < min_digits) digits[n++] = '0';
  char out[32];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  raw_put(fd, out, static_cast<size_t>(n));
}

// A placeholder is %, an optional x or X, an optional s, then one digit that indexes values, so a
// format reaches ten values at most. With 0x4010 as value 0, %0 gives 16400, %x0 gives 4010 and
// %X0 gives 0000000000004010.
void raw_write(int fd, const char* format, const uint64_t* values, int count) {
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      raw_put(fd, p, 1);
      continue;
    }
    ++p;
    int base = 10;
    int min_digits = 1;
    if (*p == 'x') {
      base = 16;
      ++p;
    } else if (*p == 'X') {
      base = 16;
      min_digits = 16;  // a whole 64-bit address
      ++p;
    }
    bool is_text = false;
    if (*p == 's') {
      is_text = true;
      ++p;
    }
    // A format that ends in % stops here too: its terminator sorts below '0', so the loop never
    // steps past the end.
    if (*p < '0' || *p > '9' || *p - '0' >= count) {
      raw_put(fd, " INVALID! ", 10);
      return;
    }
    const uint64_t value = values[*p - '0'];
    if (is_text) {
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
      if (text) raw_put(fd, text, strlen(text));
    } else {
      raw_number(fd, value, base, min_digits);
    }
  }
}

}  // namespace

void dprintf_raw_write_main_log(const char* format, const uint64_t* values, int count) {
  const int fd = open_raw_target();
  raw_write(fd, format, values, count);
  if (fd != STDERR_FILENO) close(fd);
}

void dprintf_write_stack_dump() {
  void* frames[max_backtrace_frames];
  const int depth = quarlo_platform::capture_stack(frames, max_backtrace_frames);
  const int fd = open_raw_target();
  const uint64_t head[3] = {static_cast<uint64_t>(getpid()), static_cast<uint64_t>(time(nullptr)),
                            static_cast<uint64_t>(depth)};
  raw_write(fd, "Stack dump for process %0 at timestamp %1 (%2 frames)\n", head, 3);
  for (int i = 0; i < depth; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
    quarlo_platform::RawFrameInfo frame;
    if (quarlo_platform::describe_address_raw(frames[i], &frame)) {
      if (frame.symbol) {
        // The offset prints in decimal: address 0x401050 in a symbol at 0x401000 ends in "+ 80".
        const uint64_t v[3] = {address, reinterpret_cast<uintptr_t>(frame.symbol),
                               address - frame.symbol_address};
        raw_write(fd, "  %X0 %s1 + %2\n", v, 3);
      } else if (frame.module_path) {
        const char* name = path_basename(frame.module_path);
        const uint64_t v[3] = {address, reinterpret_cast<uintptr_t>(name),
                               address - frame.module_base};
        raw_write(fd, "  %X0 %s1 + %2\n", v, 3);
      } else {
        const uint64_t v[3] = {address, frame.module_base, address - frame.module_base};
        raw_write(fd, "  %X0 0x%x1 + %2\n", v, 3);
      }
    } else {
      const uint64_t v[1] = {address};
      raw_write(fd, "  %X0\n", v, 1);
    }
  }
  if (fd != STDERR_FILENO) close(fd);
}

}  // namespace quarlo
