// The runtime's one way of giving up.
//
// `fatal_error` formats a message, reports it together with the source
// position that the caller stored just before the call, and ends the process
// with exit status 4 (a parent process reads 4 as "the runtime stopped on a
// fatal error"), or with abort() when set_fatal_error_abort() asked for a core
// dump. The EXCEPT and ASSERT macros store the position and make the call.
//
// Until logging is configured the line goes to standard error. The logging
// unit takes the line over by installing a writer with
// set_fatal_error_writer(); this keeps the dependency pointing from logging
// down to here, never the other way.
#pragma once

#include <cerrno>

namespace quarlo {

// Position of the failing statement, stored by the caller immediately before
// calling fatal_error (EXCEPT and ASSERT do this).
extern int fatal_error_line;
extern const char* fatal_error_file;
extern int fatal_error_errno;

// Reports "ERROR \"<message>\" at line <line> in file <file>" and ends the
// process. The message is cut to fit the 520-byte message buffer.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Non-zero makes fatal_error abort() instead of exiting with status 4.
// The configuration load passes ABORT_ON_EXCEPTION.
void set_fatal_error_abort(int flag);

// A writer for the fatal-error line, installed by the logging unit. It gets
// the formatted message and the stored position; it returns true when it has
// written the line (logging is configured), false to let fatal_error write it
// to standard error instead. Passing nullptr removes the writer.
using FatalErrorWriter = bool (*)(const char* message, int line, const char* file);
void set_fatal_error_writer(FatalErrorWriter writer);

// True makes a line that the writer took go to standard error as well: a
// daemon started in a terminal says why its start failed there, not only in
// a log the user may not know of.
void set_fatal_error_echo(bool echo);

// Work that must be done however the process ends on a fatal error (a
// daemon's pid and address files removed), run after the line is written
// and before the exit or the abort. Passing nullptr removes it.
using FatalErrorCleanup = void (*)();
void set_fatal_error_cleanup(FatalErrorCleanup cleanup);

// Work that can undo what it started (a reconfiguration's load of a new
// configuration) takes a fatal error back instead of ending the process: the
// diverter gets the formatted message before anything is written and throws.
// One that returns leaves the error fatal. Returns the previous diverter;
// nullptr removes it.
using FatalErrorDiverter = void (*)(const char* message);
FatalErrorDiverter set_fatal_error_diverter(FatalErrorDiverter diverter);
// Hands message to the diverter when one is installed (which throws); a
// fatal path of its own (a log setting that is no size) calls it first so
// that a trial of a new configuration takes that refusal back too.
void offer_fatal_error_to_diverter(const char* message);

// The source path as written in fatal messages: relative to the repository
// root ("quarlo_utils/strings/MyString.cpp") when the build recorded it below the
// root or relative to the build folder ("../../quarlo_utils/...", as a compiler
// cache that rewrites paths leaves it), unchanged otherwise.
constexpr const char* source_path_for_messages(const char* path) {
  // This header's own path tells where the root is.
  const char* self = __FILE__;
  const char* tail = "quarlo_utils/errors/except.h";
  int self_len = 0;
  while (self[self_len]) ++self_len;
  int tail_len = 0;
  while (tail[tail_len]) ++tail_len;
  const int root_len = self_len - tail_len;
  bool below_root = root_len > 0;
  for (int i = 0; below_root && i < root_len; ++i) {
    if (path[i] != self[i]) below_root = false;
  }
  if (below_root) return path + root_len;
  // A relative path climbs out of the build folder to the root.
  const char* rest = path;
  while (true) {
    if (rest[0] == '.' && rest[1] == '/') {
      rest += 2;
    } else if (rest[0] == '.' && rest[1] == '.' && rest[2] == '/') {
      rest += 3;
    } else {
      break;
    }
  }
  return rest;
}

}  // namespace quarlo

// Stores the position of this statement and ends the process with the
// printf-formatted message.
#define EXCEPT(...)                                                            \
  do {                                                                         \
    ::quarlo::fatal_error_errno = errno;                                       \
    ::quarlo::fatal_error_line = __LINE__;                                     \
    ::quarlo::fatal_error_file = ::quarlo::source_path_for_messages(__FILE__); \
    ::quarlo::fatal_error(__VA_ARGS__);                                        \
  } while (0)

// Ends the process with "Assertion ERROR on (<condition>)" when the
// condition is false. Always checked, also in optimised builds.
#define ASSERT(cond)                            \
  do {                                          \
    if (!(cond)) {                              \
      EXCEPT("Assertion ERROR on (%s)", #cond); \
    }                                           \
  } while (0)
