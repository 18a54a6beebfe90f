/*
 * Limits a line with a bucket of tokens: each written line takes one, and elapsed intervals give
 * them back up to the burst. due decides under the mutex, and the dprintf wrappers do the writing
 * after it has been released.
 */
#include "quarlo_utils/logging/repeated_line.h"

#include <algorithm>
#include <cstdarg>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool RepeatedLine::due(int64_t& left_out) {
  const int64_t now_ms = quarlo_platform::monotonic_nanoseconds() / 1000000;
  std::lock_guard<std::mutex> hold(mutex_);
  if (!written_) {
    tokens_ = burst_;
    last_ms_ = now_ms;
  } else if (now_ms - last_ms_ >= interval_ms_) {
    // Whole intervals count: with 2 tokens, a burst of 64 and 3500 ms gone at 1000 ms each, 3 come
    // back, making 5. last_ms_ is thus the time of the last refill, not of the last line.
    tokens_ = std::min<int64_t>(burst_, tokens_ + (now_ms - last_ms_) / interval_ms_);
    last_ms_ = now_ms;
  }
  if (tokens_ <= 0) {
    ++left_out_;
    return false;
  }
  --tokens_;
  written_ = true;
  left_out = left_out_;
  left_out_ = 0;
  return true;
}

namespace {

// due has already reset the count, so the note here is the one place it is reported.
bool write_when_due(RepeatedLine& line, uint32_t flags, const char* format, va_list args) {
  int64_t left_out = 0;
  if (!line.due(left_out)) return false;
  if (left_out > 0) {
    dprintf(flags, "(%lld more lines like the next were left out since the last one written)\n",
            static_cast<long long>(left_out));
  }
  dprintf_va(flags, 0, format, args);
  return true;
}

}  // namespace

bool dprintf_repeated(RepeatedLine& line, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool written = write_when_due(line, flags, format, args);
  va_end(args);
  return written;
}

// The unlimited path takes no token and leaves the count alone, so its lines do not use up the
// limited ones' burst.
bool dprintf_repeated_if(bool limited, RepeatedLine& line, uint32_t flags, const char* format,
                         ...) {
  va_list args;
  va_start(args, format);
  bool written = true;
  if (limited) {
    written = write_when_due(line, flags, format, args);
  } else {
    dprintf_va(flags, 0, format, args);
  }
  va_end(args);
  return written;
}

}  // namespace quarlo
