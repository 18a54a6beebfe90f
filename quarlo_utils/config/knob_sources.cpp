/*
 * Opens a configuration source for reading and closes it again, whether it is a plain file or the
 * output of a command. Opening picks the kind from a '|' in the name or the caller's flag, records
 * the name in the table and stores the choice in source.command. Closing trusts that flag to pick
 * between fclose and waiting for the command, so it must still match how the FILE was opened.
 */
#include "quarlo_utils/config/knob_sources.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "quarlo_utils/config/knob_errors.h"
#include "quarlo_utils/files/safe_open.h"
#include "quarlo_utils/process/my_popen.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string without_trailing_blanks(std::string text) {
  while (!text.empty() && is_blank(text.back())) text.pop_back();
  return text;
}

}  // namespace

FILE* open_knob_source(KnobSource& source, const char* name, bool as_command, KnobTable& table,
                       std::string& errmsg) {
  std::string source_name = name ? name : "";
  // A '|' anywhere selects the command path; "a|b" is then refused below because its last
  // non-blank character is not '|'.
  const bool is_command = as_command || source_name.find('|') != std::string::npos;
  if (as_command && source_name.find('|') == std::string::npos) source_name += " |";
  // The command line: the name without its trailing '|' and blanks.
  std::string command_line = source_name;
  while (!command_line.empty() && (command_line.back() == '|' || is_blank(command_line.back()))) {
    command_line.pop_back();
  }

  // Recorded before anything is opened, so a source that fails to open is in the table's list too.
  add_knob_source(source_name.c_str(), table, source);
  source.command = is_command;

  if (!is_command) {
    FILE* file = safe_fopen(source_name.c_str(), "r", 0644);
    if (!file) errmsg = "can't open file";
    return file;
  }
  const std::string trimmed = without_trailing_blanks(source_name);
  if (trimmed.empty() || trimmed.back() != '|') {
    errmsg = "not a valid command, | must be at the end\n";
    return nullptr;
  }
  ArgList args;
  MyString args_error;
  if (!args.AppendArgsFromV1RawOrV2Quoted(command_line.c_str(), &args_error)) {
    errmsg = std::string("Can't append args, ") + (args_error.c_str() ? args_error.c_str() : "");
    return nullptr;
  }
  FILE* output = my_popen(args, "r", MY_POPEN_OPT_FAIL_QUIETLY);
  if (!output) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    errmsg = "not a valid command, errno=" + std::to_string(error) + " : " + strerror(error);
  }
  return output;
}

int close_knob_source(FILE* file, KnobSource& source, KnobTable& table, int status) {
  if (!file) return status;
  if (!source.command) {
    fclose(file);
    return status;
  }
  const int exit_code = my_pclose_wait(file);
  // An earlier failure keeps its own status; the exit code matters only after a successful parse.
  if (status == 0 && exit_code != 0) {
    const char* name =
        source.source < table.source_names.size() ? table.source_names[source.source] : "";
    report_knob_error(table, stderr, -1, nullptr, "Error \"%s\": command terminated with exit code %d\n",
                      name, exit_code);
    status = -1;
  }
  return status;
}

}  // namespace quarlo
