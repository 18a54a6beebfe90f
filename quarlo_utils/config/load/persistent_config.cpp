/*
 * Stores settings that admins give to a running program and applies them again at each
 * configuration load. One PersistentState holds the two switches, the top-level path, the admin
 * list and the runtime texts. The two setters and read_persistent_and_runtime_config run
 * init_persistent_config first, while read_persistent_config and read_runtime_config count on
 * their caller for that. A given text is tried in a scratch table before it is stored; a load
 * parses the stored text into the process table and leaves through config_load_failed_logged when
 * that fails.
 */
#include "quarlo_utils/config/load/persistent_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/knob_sources.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/language/metaknob_use.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/log_files/log_rotate.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A ".tmp" file that keeps reappearing (or is a directory) ends the write
// after this many fresh starts.
constexpr int kTemporaryFileAttempts = 10;

// One admin's runtime text. An admin has at most one entry, and an entry's index is both its turn
// at a load and the number a parse error shows.
struct RuntimeSetting {
  std::string admin;
  std::string config;
};

// Outlives the table: a reload leaves the admins and runtime texts here alone, which is how they
// reach each new table.
struct PersistentState {
  bool initialised = false;
  bool runtime_enabled = false;
  bool persistent_enabled = false;
  std::string top_level_path;
  StringList admins{nullptr, " ,"};
  std::vector<RuntimeSetting> runtime;
};

PersistentState& state() {
  static PersistentState instance;
  return instance;
}

// A null pointer for a %s conversion is undefined behaviour, so the log lines pass their texts
// through here.
const char* or_null_text(const char* text) { return text ? text : "(null pointer)"; }

// Frees both texts on every way out.
struct OwnedPair {
  char* admin;
  char* config;
  ~OwnedPair() {
    free(admin);
    free(config);
  }
};

// Admin names become file names and list entries: nothing that leaves the
// directory, hides the file, or splits or breaks the list line.
bool admin_name_is_acceptable(const char* admin) {
  // An empty name would pass these checks; set_persistent_config has turned it away before
  // calling.
  if (admin[0] == '.') return false;
  for (const char* p = admin; *p; ++p) {
    // isspace and iscntrl are defined only for unsigned char values and EOF, so a plain negative
    // char must not reach them.
    const unsigned char c = static_cast<unsigned char>(*p);
    // The list is split at blanks and commas, so a name such as "a,b" would come back from the
    // file as the two admins a and b.
    if (c == '/' || c == '\\' || c == ',' || isspace(c) || iscntrl(c)) return false;
  }
  return true;
}

// Whether text parses as a persistent file (or, as_template, as a runtime
// setting) would at the next load; false with the reason.
bool text_parses(const char* text, bool as_template, std::string& reason) {
  // The trial fills a table of its own, so a refused text leaves the settings in force untouched.
  // It takes over the process table's option bits, except the one for keeping metadata, so that
  // the text is read under the same options.
  KnobTable scratch;
  init_knob_table(scratch, config_knob_table().option_bits & ~KNOB_TABLE_KEEP_META);
  attach_default_knobs(scratch, false);
  KnobLookupContext context = config_default_lookup_context();
  KnobSource source;
  add_knob_source("<scratch>", scratch, source);
  int result = 0;
  std::string errmsg;
  // Each branch uses the parser that the later load will use: parse_knob_text as in
  // read_runtime_config, parse_knob_stream as in process_persistent_config_source. A change to one
  // side needs the same change on the other.
  if (as_template) {
    result = parse_knob_text(source, 0, text, scratch, context);
  } else {
    // Includes are not followed here: checking a text must not run what it
    // names, and a remote setting has no business including files.
    MacroStreamBuffer stream(text, -1, source);
    result = parse_knob_stream(stream, scratch, KNOB_PARSE_NO_INCLUDE, context, errmsg, 0);
  }
  if (result >= 0) return true;
  reason = errmsg;
  // The reason joins the parser's own message and the scratch table's error stack with "; ", and
  // falls back to a line number when both are empty.
  const std::string stacked = scratch.error_stack ? scratch.error_stack->fullText(true) : "";
  if (!stacked.empty()) reason += (reason.empty() ? "" : "; ") + stacked;
  if (reason.empty()) {
    const int line = as_template ? source.template_line + 1 : source.line;
    reason = "line " + std::to_string(line) + " does not parse";
  }
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return false;
}

// Writes the parts to target through target.tmp and renames it into
// place; false after the failure's log line.
bool safe_write(const std::string& target, const std::vector<std::string>& parts) {
  const std::string temporary = target + ".tmp";
  int fd = -1;
  // Each round removes a leftover file and then creates it with O_EXCL, so the descriptor always
  // belongs to a file made here. Only EEXIST starts another round; any other error, or the tenth
  // failed open, leaves the loop with fd negative.
  for (int attempt = 1;; ++attempt) {
    quarlo_platform::remove_file(temporary.c_str());
    fd = safe_open_wrapper(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, 0644);
    if (fd >= 0 || errno != EEXIST || attempt >= kTemporaryFileAttempts) break;
  }
  if (fd < 0) {
    // Saved at once, because the logging call may change errno before its arguments are used up.
    const int error = errno;
    dprintf(D_ALWAYS,
            "safe_open_wrapper(%s) returned %d '%s' (errno %d) in set_persistent_config()\n",
            temporary.c_str(), fd, strerror(error), error);
    return false;
  }
  for (const std::string& part : parts) {
    // Cleared so that a short write, which may set no errno, can be told from a failed one; the
    // short write is then reported as ENOSPC.
    errno = 0;
    const int64_t written = quarlo_platform::write_descriptor(fd, part.data(), part.size());
    if (written != static_cast<int64_t>(part.size())) {
      const int error = errno ? errno : ENOSPC;
      dprintf(D_ALWAYS, "write() failed with '%s' (errno %d) in set_persistent_config()\n",
              strerror(error), error);
      quarlo_platform::close_descriptor(fd);
      quarlo_platform::remove_file(temporary.c_str());
      return false;
    }
  }
  // A full disk can show only here: the rename waits for every byte.
  if (fsync_if_enabled(fd) != 0 || quarlo_platform::close_descriptor(fd) != 0) {
    const int error = errno;
    dprintf(D_ALWAYS, "close() failed with '%s' (errno %d) in set_persistent_config()\n",
            strerror(error), error);
    quarlo_platform::remove_file(temporary.c_str());
    return false;
  }
  // The target is replaced only now that its whole content is written, so each failure above
  // leaves the old file as it was.
  if (rotate_file(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    dprintf(D_ALWAYS, "rotate_file(%s,%s) failed with '%s' (errno %d) in set_persistent_config()\n",
            temporary.c_str(), target.c_str(), strerror(error), error);
    return false;
  }
  return true;
}

bool write_admin_list(const PersistentState& s) {
  std::vector<std::string> parts{"RUNTIME_CONFIG_ADMIN = "};
  // Walking the list moves its built-in cursor, which a const list does not allow; the names
  // themselves are not changed.
  StringList& admins = const_cast<StringList&>(s.admins);
  admins.rewind();
  bool first = true;
  while (const char* admin = admins.next()) {
    if (!first) parts.emplace_back(", ");
    parts.emplace_back(admin);
    first = false;
  }
  parts.emplace_back("\n");
  return safe_write(s.top_level_path, parts);
}

std::string admin_file(const PersistentState& s, const char* admin) {
  return s.top_level_path + "." + admin;
}

}  // namespace

void init_persistent_config() {
  PersistentState& s = state();
  // The first call settles the switches for the life of the process: a reload whose files change
  // ENABLE_RUNTIME_CONFIG does not change runtime_enabled. The first call must therefore come
  // after the configuration files are in the table.
  if (s.initialised) return;
  s.runtime_enabled = config_bool("ENABLE_RUNTIME_CONFIG", false, true, nullptr, nullptr, true);
  s.persistent_enabled =
      config_bool("ENABLE_PERSISTENT_CONFIG", false, true, nullptr, nullptr, true);
  s.initialised = true;
  if (!s.persistent_enabled) return;
  SubsystemInfo* me = get_mySubSystem();
  const std::string knob = std::string(me->configName()) + "_CONFIG";
  // setting: <SUBSYS>_CONFIG
  if (OwnedCString path{config_string(knob.c_str())}) {
    s.top_level_path = path.get();
  } else if (OwnedCString directory{config_string("PERSISTENT_CONFIG_DIR")}) {
    // With a directory of /var/q and a configName of MASTER, the path becomes
    // /var/q/.config.MASTER, and the file of admin ops is /var/q/.config.MASTER.ops.
    s.top_level_path = std::string(directory.get()) + "/.config." + me->configName();
  } else if (me->getClass() != SUBSYSTEM_CLASS_CLIENT &&
             config_load_state().search_for_global_source) {
    config_load_failed(1,
                       std::string(product_word->capitalised) +
                           " error: ENABLE_PERSISTENT_CONFIG is TRUE, but neither " + knob +
                           " nor PERSISTENT_CONFIG_DIR is specified in the configuration file\n");
  }
}

int set_persistent_config(char* admin, char* config) {
  // Takes ownership before anything can return, so the caller must not touch either text after the
  // call, even when it is refused.
  OwnedPair owned{admin, config};
  init_persistent_config();
  PersistentState& s = state();
  if (!admin || !*admin || !s.persistent_enabled) {
    if (!s.persistent_enabled) {
      dprintf(D_ALWAYS,
              "set_persistent_config(): ENABLE_PERSISTENT_CONFIG is false. Not setting persistent "
              "config file param: Name = %s, Value = %s\n",
              or_null_text(admin), or_null_text(config));
    }
    return -1;
  }
  if (s.top_level_path.empty()) {
    EXCEPT(
        "Impossible: programmer error: toplevel_persistent_config is 0-length, but we already "
        "initialized, enable_persistent is TRUE, and set_persistent_config() has been called");
  }
  if (!admin_name_is_acceptable(admin)) {
    dprintf(D_ALWAYS,
            "set_persistent_config(): refusing admin name \"%s\": it may not begin with '.' nor "
            "hold '/', '\\', ',', white space or control characters\n",
            admin);
    return -1;
  }
  const bool setting = config && *config;
  // From here on, false means removal: a null or empty config deletes what the admin had set.
  if (setting) {
    std::string reason;
    if (!text_parses(config, false, reason)) {
      dprintf(D_ALWAYS,
              "set_persistent_config(): refusing the configuration of admin %s, which does not "
              "parse: %s\n",
              admin, reason.c_str());
      return -1;
    }
  }

  // Root is taken only after the name and the text have been accepted, and the guard below gives
  // the earlier privilege back on each return.
  const priv_state previous = set_priv_here(PRIV_ROOT);
  struct RestorePriv {
    priv_state state;
    ~RestorePriv() { set_priv_here(state); }
  } restore{previous};

  const std::string file = admin_file(s, admin);
  if (setting) {
    // The admin's file is written before the list names it, so the list on disk does not point to
    // a file that is still to come.
    if (!safe_write(file, {config})) return -1;
    // The list on disk already holds this admin, so replacing the admin's own file is enough.
    if (s.admins.hasString(admin)) return 0;
    s.admins.append(admin);
  } else {
    s.admins.removeEqual(admin);
  }
  // For a removal the order is reversed: the list drops the name first and the file goes
  // afterwards, so a load in between does not look for a missing file.
  if (!write_admin_list(s)) return -1;
  if (!setting) {
    quarlo_platform::remove_file(file.c_str());
    // With the last admin gone the top-level file goes too, and the access check in
    // read_persistent_config then finds nothing to read.
    if (s.admins.isEmpty()) quarlo_platform::remove_file(s.top_level_path.c_str());
  }
  return 0;
}

int record_runtime_setting(char* admin, char* config) {
  OwnedPair owned{admin, config};
  init_persistent_config();
  PersistentState& s = state();
  if (!admin || !*admin || !s.runtime_enabled) return -1;
  auto found = s.runtime.begin();
  while (found != s.runtime.end() && found->admin != admin) ++found;
  if (config && *config) {
    std::string reason;
    if (!text_parses(config, true, reason)) {
      dprintf(D_ALWAYS,
              "record_runtime_setting(): refusing the configuration of admin %s, which does not "
              "parse: %s\n",
              admin, reason.c_str());
      return -1;
    }
    // Overwriting in place keeps the admin's turn among the runtime settings; a new admin goes to
    // the end.
    if (found != s.runtime.end()) {
      found->config = config;
    } else {
      s.runtime.push_back({admin, config});
    }
    return 0;
  }
  if (found != s.runtime.end()) {
    // The last setting takes the removed one's place.
    *found = std::move(s.runtime.back());
    // Removing a from a, b, c leaves c, b, so the order in which the rest are applied can change.
    s.runtime.pop_back();
  }
  // Removing an admin who has no runtime setting also counts as success.
  return 0;
}

int read_persistent_and_runtime_config() {
  init_persistent_config();
  const PersistentState& s = state();
  const int persistent = s.persistent_enabled ? read_persistent_config() : 0;
  // Read into its own variable before the test below, so that an applied persistent file does not
  // short-circuit the runtime settings away.
  const bool runtime = s.runtime_enabled && read_runtime_config();
  return (persistent || runtime) ? 1 : 0;
}

int read_persistent_config() {
  PersistentState& s = state();
  int result = 0;
  // The top-level file is read only while no admin is known. Once the list is filled,
  // set_persistent_config keeps it current in memory and later loads go straight to the admin
  // files.
  if (s.admins.isEmpty() && !s.top_level_path.empty() &&
      quarlo_platform::check_access(s.top_level_path.c_str(), 4) == 0) {
    // Must come before the lookup below, which finds RUNTIME_CONFIG_ADMIN in the table this call
    // has just filled.
    process_persistent_config_source(s.top_level_path.c_str(), true);
    if (OwnedCString admins{config_string("RUNTIME_CONFIG_ADMIN")}) {
      s.admins.initializeFromString(admins.get());
    }
    result = 1;
  }
  s.admins.rewind();
  while (const char* admin = s.admins.next()) {
    process_persistent_config_source(admin_file(s, admin).c_str(), false);
    result = 1;
  }
  return result;
}

bool read_runtime_config() {
  PersistentState& s = state();
  KnobTable& table = config_knob_table();
  KnobSource source;
  add_knob_source("<runtime>", table, source);
  KnobLookupContext context = config_default_lookup_context();
  for (size_t i = 0; i < s.runtime.size(); ++i) {
    // The entry's index stands in for a line number, as these texts come from no file.
    source.line = static_cast<int>(i);
    if (parse_knob_text(source, 0, s.runtime[i].config.c_str(), table, context) < 0) {
      config_load_failed_logged(D_ERROR, "Configuration Error parsing runtime[" +
                                             std::to_string(i) + "] name '" + s.runtime[i].admin +
                                             "', at line " +
                                             std::to_string(source.template_line + 1) +
                                             " in config: " + s.runtime[i].config + "\n");
    }
  }
  return !s.runtime.empty();
}

void process_persistent_config_source(const char* path, bool top_level) {
  KnobTable& table = config_knob_table();
  KnobSource source;
  add_knob_source(path, table, source);
  std::string errmsg;
  // Stays -1 when the file cannot be opened, so that case and a failed parse share the failure
  // report below.
  int result = -1;
  if (FILE* file = safe_fopen(path, "r", 0644)) {
    MacroStreamYourFile stream(file, source);
    KnobLookupContext context = config_default_lookup_context();
    try {
      result = parse_knob_stream(stream, table, 0, context, errmsg, 0);
    } catch (...) {
      // A reload's failure inside the source: the file is closed first.
      fclose(file);
      throw;
    }
    fclose(file);
  } else {
    errmsg = unopened_source_text("can't open file", errno);
  }
  if (result < 0) {
    config_load_failed_logged(D_ALWAYS | D_FAILURE,
                              "Configuration Error Line " + std::to_string(source.line) + " " +
                                  errmsg + " while reading" + (top_level ? " top-level" : " ") +
                                  " persistent config source: " + path + "\n");
  }
}

// Points into the shared state, so the pointer holds only until the path is next assigned or
// cleared.
const char* persistent_config_path() { return state().top_level_path.c_str(); }

void reset_persistent_config_for_tests() {
  PersistentState& s = state();
  s.initialised = s.runtime_enabled = s.persistent_enabled = false;
  s.top_level_path.clear();
  s.admins.removeAll();
  s.runtime.clear();
}

}  // namespace quarlo
