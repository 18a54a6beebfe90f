// The files a daemon writes for other programs to read (its pid file, its
// address files, its record file), each replaced whole or not at all
// (whole_file_replace.h). A failure keeps the old file, and its line, with
// the host's reason, goes to the log and, for a daemon started in the
// foreground, to standard error as well: someone at a terminal learns there
// that `kill "$(cat FILE)"` or a client's look-up will find the old file.
#pragma once

#include <string>
#include <string_view>

#include "quarlo_utils/files/opening/whole_file_replace.h"

namespace quarlo {

// Whether a failure is said on standard error too; the daemon main sets it
// from the run mode.
void set_daemon_file_failure_echo(bool echo);

// Replaces the file; false after saying "DaemonCore: ERROR: <failure><after>".
bool write_daemon_file(const std::string& path, std::string_view content, const char* what,
                       const WholeFileReplacement& how = {}, const char* after = "");

// Says one line about a daemon file as a failed write does.
void say_daemon_file_failure(const std::string& line);

}  // namespace quarlo
