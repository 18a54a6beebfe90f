/*
 * Turns a source name into a readable FILE, either by opening a regular file or by starting a
 * command and reading its output. A source is read directly, or first copied through a temporary
 * file into a cache file that is opened in its place. Both ways record the name in the table and
 * fill in a KnobSource. When a source is closed, the command flag in it decides between closing a
 * file and waiting for a process, whose exit code can still fail an otherwise successful parse.
 */
#include "quarlo_utils/config/language/knob_sources.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarlo_platform/files/files.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/process/my_popen.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

std::string without_trailing_blanks(std::string text) {
  while (!text.empty() && is_blank(text.back())) text.pop_back();
  return text;
}

// A source's name as recorded: a command asked for without '|' gets " |".
struct SourceName {
  std::string name;
  bool is_command;

  SourceName(const char* text, bool as_command) : name(text ? text : "") {
    // A '|' anywhere marks a command, but start_source_command accepts one only as the last
    // non-blank character. So "ls -l" asked for as a command becomes "ls -l |" and is started,
    // while "a | b" counts as a command and is refused instead of being tried as a file.
    is_command = as_command || name.find('|') != std::string::npos;
    if (as_command && name.find('|') == std::string::npos) name += " |";
  }
};

// Starts the command of a source name ending in '|' (the command line is
// the name without its trailing '|' and blanks).
FILE* start_source_command(const std::string& name, const char* mode, std::string& errmsg) {
  const std::string trimmed = without_trailing_blanks(name);
  if (trimmed.empty() || trimmed.back() != '|') {
    errmsg = "not a valid command, | must be at the end\n";
    return nullptr;
  }
  // Pipes and blanks are stripped together, so "ls -l | " and "ls -l ||" both leave "ls -l".
  std::string command_line = trimmed;
  while (!command_line.empty() && (command_line.back() == '|' || is_blank(command_line.back()))) {
    command_line.pop_back();
  }
  ArgList args;
  MyString args_error;
  if (!args.AppendArgsFromV1RawOrV2Quoted(command_line.c_str(), &args_error)) {
    errmsg = std::string("Can't append args, ") + (args_error.c_str() ? args_error.c_str() : "");
    return nullptr;
  }
  FILE* output = my_popen(args, mode, MY_POPEN_OPT_FAIL_QUIETLY, nullptr, true);
  if (!output) {
    // errno is saved first because building the message may change it.
    const int error = errno;
    errmsg = "not a valid command, errno=" + std::to_string(error) + " : " + strerror(error);
  }
  return output;
}

}  // namespace

std::string unopened_source_text(const char* text, int error_number) {
  // The host refuses a source that is no regular file with EINVAL (ENXIO
  // for a socket), which would read as a fault of the caller's.
  const char* reason = error_number == EINVAL || error_number == ENXIO ? "not a regular file"
                                                                       : strerror(error_number);
  return std::string(text) + " (" + reason + ")";
}

// The name is recorded before the open is tried, so a source that fails to open still has its
// entry in the table.
FILE* open_knob_source(KnobSource& source, const char* name, bool as_command, KnobTable& table,
                       std::string& errmsg) {
  const SourceName source_name(name, as_command);
  add_knob_source(source_name.name.c_str(), table, source);
  source.command = source_name.is_command;
  if (source_name.is_command) return start_source_command(source_name.name, "r", errmsg);
  // A source must end: only a regular file is one.
  FILE* file = safe_fopen_regular(source_name.name.c_str(), "r");
  if (!file) errmsg = unopened_source_text("can't open file", errno);
  return file;
}

// The bytes go to destination plus ".tmp", which is renamed only after the input ended without
// error, the output closed cleanly and a command exited with 0. Until that rename, an existing
// destination keeps its old content. The name enters the table last, so a failure here, unlike one
// in open_knob_source, adds no entry.
FILE* copy_source_into_file(KnobSource& source, const char* name, bool as_command,
                            const char* destination, KnobTable& table, int& exit_code,
                            std::string& errmsg) {
  exit_code = 0;
  const SourceName source_name(name, as_command);
  FILE* input = nullptr;
  if (source_name.is_command) {
    input = start_source_command(source_name.name, "rb", errmsg);
    if (!input) return nullptr;
  } else {
    input = safe_fopen_regular(source_name.name.c_str(), "rb");
    if (!input) {
      errmsg = unopened_source_text("can't open input file", errno);
      return nullptr;
    }
  }
  const std::string temporary = std::string(destination) + ".tmp";
  quarlo_platform::remove_file(temporary.c_str());  // a stale copy is never reused
  FILE* output = safe_fcreate_exclusive(temporary.c_str(), "wb", 0600);
  if (!output) {
    errmsg = std::string("can't open '") + destination + "' for write";
    // The input is already open at this point and must be released the way it was opened.
    if (source_name.is_command) {
      my_pclose_wait(input);
    } else {
      fclose(input);
    }
    return nullptr;
  }

  int read_error = 0;
  int write_error = 0;
  char block[16384];
  for (;;) {
    const size_t count = fread(block, 1, sizeof block, input);
    if (count > 0 && fwrite(block, 1, count, output) != count) {
      // Zero means "no error" in both variables, so EIO stands in when errno is 0.
      write_error = errno ? errno : EIO;
      break;
    }
    // A short block means the end of the input or a read error, and ferror tells them apart. Bytes
    // that arrived before an error have already been written.
    if (count < sizeof block) {
      if (ferror(input)) read_error = errno ? errno : EIO;
      break;
    }
  }
  // Every byte must reach the disk: a full disk shows at the flush or close.
  if (fclose(output) != 0 && !write_error) write_error = errno ? errno : EIO;
  if (source_name.is_command) {
    exit_code = my_pclose_wait(input);
  } else {
    fclose(input);
  }
  if (exit_code == 0 && !read_error && !write_error &&
      quarlo_platform::rename_file(temporary.c_str(), destination) != 0) {
    quarlo_platform::remove_file(temporary.c_str());
    errmsg = std::string("can't open '") + destination + "' for write";
    return nullptr;
  }
  if (exit_code != 0 || read_error || write_error) {
    quarlo_platform::remove_file(temporary.c_str());
    // A read or write error takes precedence in the message; the exit code is named only when the
    // copying itself succeeded, as "exited with error 3".
    if (read_error || write_error) {
      errmsg = "read error " + std::to_string(read_error) + " or write error " +
               std::to_string(write_error) + " during copy";
    } else {
      errmsg = "exited with error " + std::to_string(exit_code);
    }
    return nullptr;
  }
  FILE* copy = open_source_cache(destination);
  if (!copy) {
    errmsg = "can't open file";
    return nullptr;
  }
  add_knob_source(source_name.name.c_str(), table, source);
  source.command = source_name.is_command;
  return copy;
}

FILE* open_source_cache(const char* path) {
  const int fd = quarlo_platform::open_regular_file_to_read(path, false);
  if (fd < 0) return nullptr;
  quarlo_platform::FileStat status{};
  // The owner is checked on the open descriptor, not on the path, so the file examined is the very
  // file that is read. A failed stat refuses the file as well.
  if (quarlo_platform::stat_descriptor(fd, &status) != 0 ||
      (status.owner_uid != 0 && status.owner_uid != quarlo_platform::thread_effective_uid())) {
    quarlo_platform::close_descriptor(fd);
    // Set after the close, which could otherwise overwrite it.
    errno = EPERM;
    return nullptr;
  }
  return safe_fdopen(fd, "r");
}

int close_knob_source(FILE* file, KnobSource& source, KnobTable& table, int status) {
  if (!file) return status;
  if (!source.command) {
    fclose(file);
    return status;
  }
  // The command is waited for even when status already holds a failure. That failure is then
  // returned unchanged and the exit code is not reported; with status 0, an exit code of 2 is
  // reported and gives -1.
  const int exit_code = my_pclose_wait(file);
  if (status == 0 && exit_code != 0) {
    const char* name =
        source.source < table.source_names.size() ? table.source_names[source.source] : "";
    report_knob_error(table, stderr, -1, nullptr,
                      "Error \"%s\": command terminated with exit code %d\n", name, exit_code);
    status = -1;
  }
  return status;
}

}  // namespace quarlo
