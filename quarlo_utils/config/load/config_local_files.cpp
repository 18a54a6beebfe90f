// Reading configuration sources into the process table: one source, the
// local directories and files, the per-user file; and whether another
// account could read what was read.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/knob_sources.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/config_directory_files.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/strings/Regex.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr int kReadable = 4;

// As the calling thread acts (its privilege state), not as the process.
bool readable(const char* path) {
  return quarlo_platform::check_effective_access(path, kReadable) == 0;
}

bool local_files_required() { return config_bool_quick("REQUIRE_LOCAL_CONFIG_FILE", true); }

// A knob's list of sources: one command as it stands, else the names
// separated by blanks and commas.
void fill_pending(StringList& pending, const char* value) {
  pending.removeAll();
  if (strchr(value, '|')) {
    pending.append(value);
  } else {
    pending.initializeFromString(value);
  }
}

}  // namespace

void read_config_source(const char* path, int depth, const char* kind, const char* host,
                        bool required) {
  const bool must_read = required && !host;
  if (!readable(path) && !strchr(path, '|')) {
    if (must_read) {
      config_load_failed(1, std::string("ERROR: Can't read ") + kind + " " + path + " (" +
                                strerror(errno) + ")\n");
    }
    return;
  }
  KnobTable& table = config_knob_table();
  KnobSource source;
  std::string errmsg;
  FILE* file = open_knob_source(source, path, false, table, errmsg);
  // A file that is gone, or is no regular file, by the time it is opened is
  // skipped when it is optional, as an unreadable one is above.
  if (!file && !source.command && !must_read) return;
  int result = -1;
  if (file) {
    MacroStreamYourFile stream(file, source);
    KnobLookupContext context = config_default_lookup_context();
    try {
      result = parse_knob_stream(stream, table, 0, context, errmsg, depth);
    } catch (...) {
      // A reload's failure inside the source: the source is closed first.
      close_knob_source(file, source, table, -1);
      throw;
    }
    // The stream only borrows the file; closing a command waits for it and
    // fails the source on a non-zero exit.
    result = close_knob_source(file, source, table, result);
  }
  if (!file || result < 0) {
    std::string text = "Configuration Error Line " + std::to_string(source.line) +
                       " while reading " + kind + " " + path + "\n";
    if (!errmsg.empty()) text += errmsg + "\n";
    config_load_failed(1, text);
  }
}

void process_local_config_dirs(const char* directories, const char* host) {
  const bool required = local_files_required();
  StringList list(directories, " ,");
  list.rewind();
  while (const char* directory = list.next()) {
    StringList files(nullptr, " ,");
    list_config_directory_files(directory, files);
    files.rewind();
    while (const char* file = files.next()) {
      read_config_source(file, 1, "config source", host, required);
      config_local_sources().append(file);
    }
  }
}

void process_local_config_files(const char* knob, const char* host) {
  const bool required = local_files_required();
  // setting: read by process_local_config_files
  OwnedCString first(config_string(knob));
  if (!first) return;
  std::string value = first.get();
  StringList pending(nullptr, " ,");
  StringList done(nullptr, " ,");
  fill_pending(pending, value.c_str());
  pending.rewind();
  while (const char* entry = pending.next()) {
    const std::string source = entry;
    config_local_sources().append(source.c_str());
    read_config_source(source.c_str(), 1, "config source", host, required);
    done.append(source.c_str());
    // setting: read by process_local_config_files
    OwnedCString now(config_string(knob));
    if (now && value != now.get()) {
      // The file redirected the walk: the new list, less what was read.
      value = now.get();
      fill_pending(pending, value.c_str());
      done.rewind();
      while (const char* read_already = done.next()) pending.removeEqual(read_already);
      pending.rewind();
    }
  }
}

bool locate_user_config_file(MyString& out, const char* name, bool check_opens, bool force) {
  out = "";
  if (!name || !*name) return false;
  // A privileged process never reads a user's file.
  if (!force && can_switch_ids()) return false;
  if (path_is_absolute(name)) {
    out = name;
  } else {
    const char* profile = getenv("USERPROFILE");
    if (!profile) profile = getenv("HOME");
    if (!profile) return false;
    out = (std::string(profile) + "/." + product_word->lower + "/" + name).c_str();
  }
  if (check_opens) {
    const int fd = safe_open_wrapper(out.c_str(), _O_RDONLY, 0644);
    if (fd < 0) return false;
    quarlo_platform::close_descriptor(fd);
  }
  return true;
}

bool config_sources_readable_by(const char* user, StringList& unreadable) {
  if (!can_switch_ids() || !user || stricmp_ascii(user, "root") == 0 ||
      stricmp_ascii(user, "SYSTEM") == 0) {
    return true;
  }
  const int before = unreadable.number();
  const priv_state previous =
      set_priv_here(stricmp_ascii(user, product_word->lower) == 0 ? PRIV_QUARLO : PRIV_USER);
  const char* global = config_global_source();
  if (*global && !strchr(global, '|') && !readable(global)) unreadable.append(global);
  const char* user_file = config_user_source();
  StringList& sources = config_local_sources();
  sources.rewind();
  while (const char* source = sources.next()) {
    if (strcmp(source, user_file) == 0 || strchr(source, '|')) continue;
    if (!readable(source) && errno == EACCES) unreadable.append(source);
  }
  set_priv_here(previous);
  return unreadable.number() == before;
}

}  // namespace quarlo
