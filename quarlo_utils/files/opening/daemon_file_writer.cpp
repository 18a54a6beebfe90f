/*
 * Writes a daemon's file through replace_whole_file and turns a failure into one line for the log
 * and, if echo is on, for standard error.
 */
#include "quarlo_utils/files/opening/daemon_file_writer.h"

#include <cstdio>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
bool echo_failures = false;
}  // namespace

void set_daemon_file_failure_echo(bool echo) { echo_failures = echo; }

void say_daemon_file_failure(const std::string& line) {
  const std::string text = "DaemonCore: ERROR: " + line + "\n";
  // Passed as an argument, so a '%' in a path is not read as a format.
  dprintf(D_ALWAYS, "%s", text.c_str());
  if (echo_failures) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

bool write_daemon_file(const std::string& path, std::string_view content, const char* what,
                       const WholeFileReplacement& how, const char* after) {
  WholeFileFailure failure;
  if (replace_whole_file(path, content, what, &failure, how)) return true;
  // The host's reason already ends failure.text, so `after` follows it.
  say_daemon_file_failure(failure.text + after);
  return false;
}

}  // namespace quarlo
