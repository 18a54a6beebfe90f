#include "quarlo_utils/errors/except.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace quarlo {

int fatal_error_line = 0;
const char* fatal_error_file = nullptr;
int fatal_error_errno = 0;

namespace {
int abort_on_fatal_error = 0;
FatalErrorWriter installed_writer = nullptr;
}  // namespace

void set_fatal_error_abort(int flag) { abort_on_fatal_error = flag; }

void set_fatal_error_writer(FatalErrorWriter writer) { installed_writer = writer; }

void fatal_error(const char* format, ...) {
  char message[520];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a long message at the buffer's end and always terminates it.
  if (vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);

  const char* file = fatal_error_file ? fatal_error_file : "";
  if (!installed_writer || !installed_writer(message, fatal_error_line, file)) {
    fprintf(stderr, "ERROR \"%s\" at line %d in file %s\n", message, fatal_error_line, file);
    fflush(stderr);
  }

  if (abort_on_fatal_error) abort();
  exit(4);
}

}  // namespace quarlo
