/*
 * Formats a printf-style message into a fixed buffer, cutting it at 1023 characters, and writes it
 * to stderr.
 */
#include "quarlo_procapi/procapi_log.h"

#include <cstdarg>
#include <cstdio>

namespace quarlo {

void procapi_log_always(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fputs(line, stderr);
}

}  // namespace quarlo
