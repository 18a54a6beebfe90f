// The process-wide crash reporter.
//
// Every program built on the runtime carries one, made before main by a
// start-up object (crash_reporter_startup.cpp). It takes the faults that
// reach the top of any thread (bad memory access, division by zero, illegal
// instruction, trap), writes a plain-text report next to the program (or
// where the daemon main points it) naming the fault, the faulting address
// with its module, the registers and the call stack, and then hands the fault
// on to whatever handled it before, so the process still dies by its signal
// (and dumps core where the host is set to).
//
// Keeping it off. The environment variable QUARLO_CRASH_REPORTER decides at
// start-up: "off" (or "0", "no", "false") leaves fault handling alone, "on"
// (or "1", "yes", "true") installs the reporter. Unset, the reporter is on,
// except in AddressSanitizer builds: there the sanitizer's own fault reports
// stay in charge unless a test asks for the reporter with
// QUARLO_CRASH_REPORTER=on. The daemon main may still enable() or disable()
// it later by configuration.
#pragma once

#include <climits>
#include <cstddef>

namespace quarlo_platform {
struct FaultRecord;
}

namespace quarlo {

class CrashReporter {
 public:
  // Installs the reporter (unless QUARLO_CRASH_REPORTER keeps it off) and
  // chooses the default report path from the program's own path.
  CrashReporter();
  // Puts the previous fault handling back.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Sets where the next report goes. A path that does not fit the report
  // path buffer with its terminator is refused (false) and the previous path
  // stays: a cut path would name some other file.
  bool setReportPath(const char* path);
  const char* reportPath() const { return report_path_; }

  // The process id printed in the report; -1 until set.
  void setReportPid(int pid) { report_pid_ = pid; }
  int reportPid() const { return report_pid_; }

  // Installs the reporter again and resolves the call-stack walker now; the
  // result tells whether the walker was found (without it, reports fall
  // back to following frame pointers).
  bool enable();
  // Puts the previous fault handling back.
  void disable();
  bool enabled() const;

  // The fault handler: logs, writes the report, passes the fault on.
  static void filter(const quarlo_platform::FaultRecord& fault);

  // Reports follow the frame-pointer chain even where the unwinder could
  // walk the stack (for tests of that form of the report).
  static void useFramePointerWalk(bool on);

  static constexpr size_t kReportPathSize = PATH_MAX;

 private:
  void writeReport(int fd, const quarlo_platform::FaultRecord& fault) const;

  char report_path_[kReportPathSize] = {};
  char program_path_[kReportPathSize] = {};
  int report_pid_ = -1;
};

// The reporter of this process (built before main).
CrashReporter& process_crash_reporter();

// The report path for a program file: the program's path with the extension
// of its file name (three or more characters after the file name's last
// ".") replaced by "RPT", or with ".RPT" appended when the file name has no
// such extension. False when the result does not fit `size` bytes.
bool default_report_path(const char* program_path, char* out, size_t size);

// Whether the start-up object installs the reporter: QUARLO_CRASH_REPORTER,
// else the build's default (off under AddressSanitizer).
bool crash_reporter_wanted_at_startup();

}  // namespace quarlo
