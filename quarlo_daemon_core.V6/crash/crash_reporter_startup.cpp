// The crash reporter's start-up object: makes the process's reporter before
// main, so that a fault anywhere in the program, its start-up included, is
// reported.
#include "quarlo_daemon_core.V6/crash/crash_reporter.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_crash_reporter_startup_anchor;
const char quarlo_crash_reporter_startup_anchor = 0;
}

namespace quarlo {

CrashReporter& process_crash_reporter() {
  static CrashReporter reporter;
  return reporter;
}

namespace {
[[maybe_unused]] CrashReporter& startup_reporter = process_crash_reporter();
}  // namespace

}  // namespace quarlo
