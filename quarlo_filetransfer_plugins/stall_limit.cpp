#include "quarlo_filetransfer_plugins/stall_limit.h"

#include <stdlib.h>

namespace quarlo {

long stall_limit_seconds() {
  constexpr long kStallLimitSeconds = 60;
#ifdef QUARLO_TEST_SEAMS
  if (const char* text = getenv("QUARLO_TEST_STALL_SECONDS")) {
    char* end = nullptr;
    const long seconds = strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds > 0 && seconds < kStallLimitSeconds) return seconds;
  }
#endif
  return kStallLimitSeconds;
}

}  // namespace quarlo
