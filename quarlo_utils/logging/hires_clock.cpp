// A monotonic clock in seconds, for timing what log lines report.
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

double hires_clock_seconds() {
  return static_cast<double>(quarlo_platform::monotonic_nanoseconds()) * 1e-9;
}

}  // namespace quarlo
