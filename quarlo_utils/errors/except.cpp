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
bool echo_to_stderr = false;
FatalErrorCleanup installed_cleanup = nullptr;
FatalErrorDiverter installed_diverter = nullptr;
}  // namespace

void set_fatal_error_abort(int flag) { abort_on_fatal_error = flag; }

void set_fatal_error_writer(FatalErrorWriter writer) { installed_writer = writer; }

void set_fatal_error_echo(bool echo) { echo_to_stderr = echo; }

void set_fatal_error_cleanup(FatalErrorCleanup cleanup) { installed_cleanup = cleanup; }

FatalErrorDiverter set_fatal_error_diverter(FatalErrorDiverter diverter) {
  const FatalErrorDiverter previous = installed_diverter;
  installed_diverter = diverter;
  return previous;
}

void offer_fatal_error_to_diverter(const char* message) {
  if (installed_diverter) installed_diverter(message);
}

void fatal_error(const char* format, ...) {
  char message[520];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a long message at the buffer's end and always terminates it.
  if (vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  // A diverter throws: the work that asked for it takes the error back.
  if (installed_diverter) installed_diverter(message);

  const char* file = fatal_error_file ? fatal_error_file : "";
  const bool logged = installed_writer && installed_writer(message, fatal_error_line, file);
  if (!logged || echo_to_stderr) {
    fprintf(stderr, "ERROR \"%s\" at line %d in file %s\n", message, fatal_error_line, file);
    fflush(stderr);
  }

  // Taken first, so a fatal error inside the cleanup does not run it again.
  if (FatalErrorCleanup cleanup = installed_cleanup) {
    installed_cleanup = nullptr;
    cleanup();
  }
  if (abort_on_fatal_error) abort();
  exit(4);
}

}  // namespace quarlo
