#include "quarlo_utils/logging/repeated_line.h"

#include <cstdarg>

#include "quarlo_platform/clock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool RepeatedLine::due(int64_t& left_out) {
  const int64_t now_ms = quarlo_platform::monotonic_nanoseconds() / 1000000;
  std::lock_guard<std::mutex> hold(mutex_);
  if (written_ && now_ms - last_ms_ < interval_ms_) {
    ++left_out_;
    return false;
  }
  written_ = true;
  last_ms_ = now_ms;
  left_out = left_out_;
  left_out_ = 0;
  return true;
}

void dprintf_repeated(RepeatedLine& line, uint32_t flags, const char* format, ...) {
  int64_t left_out = 0;
  if (!line.due(left_out)) return;
  if (left_out > 0) {
    dprintf(flags, "(%lld more lines like the next were left out since the last one written)\n",
            static_cast<long long>(left_out));
  }
  va_list args;
  va_start(args, format);
  dprintf_va(flags, 0, format, args);
  va_end(args);
}

}  // namespace quarlo
