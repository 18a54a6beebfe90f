/*
 * Reports a failure on standard error from the process-wide file and line, then exits.
 */
#include "jovalin/support/failure_exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace jovalin {

const char* FailureFile = nullptr;
int32_t FailureLine = 0;

void FailureExit(const char* format, ...) {
  std::fprintf(stderr, "**** Jovalin Failure in %s, line %d:\n",
               FailureFile ? FailureFile : "<unknown file>", static_cast<int>(FailureLine));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  // exit, unlike abort, still runs atexit handlers and the destructors of static objects.
  std::exit(1);
}

}  // namespace jovalin
