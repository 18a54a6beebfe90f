// Log configuration: knobs become output rows, rows become installed
// outputs.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Stays true until the first dprintf_install_outputs ends. It limits truncation on open and the
// recording of the main log's time to start-up, so a reconfiguration does not empty a running log.
bool first_installation = true;

// A knob's value as a string, or none.
bool knob(const std::string& name, std::string* value) {
  // setting: read by knob
  char* text = config_string(name.c_str());
  // A missing knob leaves *value untouched; callers rely on this to keep their default or an empty
  // path.
  if (!text) return false;
  *value = text;
  free(text);
  return true;
}

std::string camel_cased(const std::string& name) {
  // camel_case_name edits in place and needs a terminator, so it works on a writable copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  camel_case_name(buffer.data());
  return buffer.data();
}

void parse_knob_into(const char* name, uint32_t* header, uint32_t* categories, uint32_t* verbose) {
  std::string value;
  // setting: read by parse_knob_into
  if (knob(name, &value)) parse_debug_flags(value.c_str(), 0, header, categories, verbose);
}

void parse_subsystem_debug(const char* subsys, uint32_t* header, uint32_t* categories,
                           uint32_t* verbose) {
  // DEFAULT_DEBUG is consulted only when the subsystem has no knob of its own; the two are not
  // combined.
  std::string value;
  // setting: <SUBSYS>_DEBUG, DEFAULT_DEBUG
  if (knob(std::string(subsys) + "_DEBUG", &value) || knob("DEFAULT_DEBUG", &value)) {
    parse_debug_flags(value.c_str(), 0, header, categories, verbose);
  }
}

// LOGS_USE_TIMESTAMP and DEBUG_TIME_FORMAT.
void read_time_settings(uint32_t* header, LogSettings* settings) {
  if (config_bool_int("LOGS_USE_TIMESTAMP", 0)) *header |= D_TIMESTAMP;
  std::string format;
  if (knob("DEBUG_TIME_FORMAT", &format)) {
    // A value that starts with a quote keeps only the text up to the next quote; without a closing
    // quote, just the opening one is dropped.
    if (!format.empty() && format[0] == '"') {
      format.erase(0, 1);
      const size_t quote = format.find('"');
      if (quote != std::string::npos) format.resize(quote);
    }
    settings->set_time_format = true;
    settings->time_format = format;
  }
}

// A size knob of a log: fatal when it is not a size.
void read_size_knob(const std::string& name, int64_t* value, bool* is_time) {
  std::string text;
  // setting: read by read_size_knob
  if (!knob(name, &text)) return;
  bool time_unit = false;
  int64_t parsed = 0;
  // For "10*1024*1024" the parser reads 10, takes "*10" as a unit word, then stops at the "2" and
  // fails, so the expression reader below gets the text and yields 10485760.
  bool size_read = parse_size_or_duration(text.c_str(), &parsed, &time_unit);
  if (!size_read) {
    // The compiled-in defaults write sizes as integer expressions
    // (10*1024*1024): a byte count.
    long long bytes = 0;
    int error = 0;
    size_read = text_to_config_int64(text.c_str(), &bytes, nullptr, nullptr, nullptr, &error);
    parsed = bytes;
    time_unit = false;
  }
  if (!size_read || parsed < 0) {
    char message[1024];
    snprintf(message, sizeof message,
             "Invalid config %s = %s: %s must be an integer literal >= 0 and may be followed by a "
             "units value\n",
             name.c_str(), text.c_str(), name.c_str());
    offer_fatal_error_to_diverter(message);
    dprintf_fatal(EINVAL, message);
  }
  *value = parsed;
  // A null is_time means the caller can only use a byte count, so a value such as "7 d" is fatal
  // there. Otherwise the caller learns whether the limit is in seconds or bytes.
  if (is_time)
    *is_time = time_unit;
  else if (time_unit) {
    const char* message =
        "Invalid config. MAX_DEFAULT_LOG must be a size, not a time in this version of Quarlo.\n";
    offer_fatal_error_to_diverter(message);
    dprintf_fatal(EINVAL, message);
  }
}

}  // namespace

// ---- sizes, durations and names ----------------------------------------------------

bool parse_size_or_duration(const char* text, int64_t* value, bool* is_time) {
  // *value is written only on success. is_time works both ways: on entry, true makes a lone
  // capital M mean minutes; on return it tells whether the unit was a time, and it keeps its entry
  // value when there was no known unit.
  if (!text) return false;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  // Accumulate as a negative number so that INT64_MIN fits; reject overflow.
  int64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = *p - '0';
    // Division truncates toward zero, so this is the exact bound. With v at -922337203685477580, a
    // digit 8 still fits and gives INT64_MIN, while a 9 is refused.
    if (v < (INT64_MIN + digit) / 10) return false;
    v = v * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no positive int64_t form, and negating
    // INT64_MIN would overflow.
    if (v == INT64_MIN) return false;
    v = -v;
  }
  while (isspace(static_cast<unsigned char>(*p))) ++p;

  int64_t multiplier = 1;
  if (*p) {
    const char first = *p;
    // c1 and c2 are the characters right after the unit letter, or '\0' at a space or the end. c2
    // is looked at only when c1 exists, so the reads stay inside the text.
    const char c1 = p[1] && !isspace(static_cast<unsigned char>(p[1])) ? p[1] : '\0';
    const char c2 = c1 && p[2] && !isspace(static_cast<unsigned char>(p[2])) ? p[2] : '\0';
    bool time_unit = false;
    bool known_unit = true;
    switch (toupper(static_cast<unsigned char>(first))) {
      case 'B': multiplier = 1; break;
      case 'K': multiplier = 1024; break;
      // M is the one ambiguous letter. "5 MB", "5 MiB" and normally "5 M" give 5242880 bytes; "5
      // m" and "5 min" give 300 seconds. Any other second letter is refused.
      case 'M':
        if (toupper(static_cast<unsigned char>(c1)) == 'B') {
          multiplier = 1048576;
        } else if (toupper(static_cast<unsigned char>(c1)) == 'I') {
          if (toupper(static_cast<unsigned char>(c2)) == 'B') {
            multiplier = 1048576;
          } else {
            multiplier = 60;
            time_unit = true;
          }
        } else if (c1 == '\0') {
          if (first == 'm' || (is_time && *is_time)) {
            multiplier = 60;
            time_unit = true;
          } else {
            multiplier = 1048576;
          }
        } else {
          return false;
        }
        break;
      case 'G': multiplier = 1073741824LL; break;
      case 'T': multiplier = 1099511627776LL; break;
      case 'S':
        multiplier = 1;
        time_unit = true;
        break;
      case 'H':
        multiplier = 3600;
        time_unit = true;
        break;
      case 'D':
        multiplier = 86400;
        time_unit = true;
        break;
      case 'W':
        multiplier = 604800;
        time_unit = true;
        break;
      // An unknown unit counts as a factor of one and leaves *is_time as the caller set it.
      default:
        multiplier = 1;
        known_unit = false;
        break;
    }
    // The unit word: its letter, up to two more characters, any letters.
    ++p;
    if (c1) ++p;
    if (c2) ++p;
    while (isalpha(static_cast<unsigned char>(*p))) ++p;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // Only letters and spaces may follow the unit's first three characters, so "10 MB 5" is
    // refused.
    if (*p) return false;
    // The limit is divided rather than v multiplied, so the test itself cannot overflow: 8388607 T
    // passes and 8388608 T fails.
    if (v > INT64_MAX / multiplier || v < INT64_MIN / multiplier) return false;
    v *= multiplier;
    if (is_time && known_unit) *is_time = time_unit;
  }
  *value = v;
  return true;
}

// Works in place: out never gets ahead of in, because separators are dropped and nothing is added.
// "SHARED_PORT" becomes "SharedPort" and the result is its length, 10. A digit also ends the wait
// for a capital, so "2RUN" becomes "2run".
int camel_case_name(char* text) {
  char* out = text;
  bool upper_next = true;
  for (const char* in = text; *in; ++in) {
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c == ' ' || c == '\t' || c == '_') {
      upper_next = true;
      continue;
    }
    if (isalpha(c)) {
      *out++ = static_cast<char>(upper_next ? toupper(c) : tolower(c));
    } else {
      *out++ = static_cast<char>(c);
    }
    upper_next = false;
  }
  *out = '\0';
  return static_cast<int>(out - text);
}

// ---- set-ups -----------------------------------------------------------------------------

namespace {

// The log-wide settings: the log directory, the locks and whether the
// log stays open, the times; header flags they add go into header.
LogSettings read_log_wide_settings(const char* subsys, uint32_t* header) {
  LogSettings settings;
  // The set_ flags tell dprintf_apply_settings which groups it may change; a group left unmarked
  // keeps its present state.
  settings.set_log_dir = true;
  settings.have_log_dir = knob("LOG", &settings.log_dir);
  settings.set_locks = true;
  settings.lock_on_every_open = true;
  settings.via_mutex = config_bool_int("FILE_LOCK_VIA_MUTEX", 1);
  // setting: <SUBSYS>_LOCK
  settings.has_lock_path = knob(std::string(subsys) + "_LOCK", &settings.lock_path);
  // Keeping the log open is considered only without a lock path. With one, keep_open stays false,
  // so close_after_write releases the lock and closes the file after a write, which lets other
  // processes in.
  if (!settings.has_lock_path) {
    // setting: <SUBSYS>_LOG_KEEP_OPEN
    settings.keep_open = config_bool_int((std::string(subsys) + "_LOG_KEEP_OPEN").c_str(), 1) != 0;
  }
  read_time_settings(header, &settings);
  return settings;
}

// The main log's row: its path from <LOCAL>.<SUBSYS>_LOG or SUBSYS_LOG
// (set to the empty text: no main log at all), else a file named after the
// daemon in the log directory; SYSLOG when the log goes there.
void fill_main_log_row(DebugOutputConfig& r, const char* subsys, const char* local_name,
                       const std::string& log_knob, const std::string& log_dir, bool to_syslog,
                       int64_t default_max_log, uint32_t header, uint32_t verbose) {
  std::string path;
  // With a local name the knob is looked up as, for example, "node2.MASTER_LOG"; the plain
  // "MASTER_LOG" is then not consulted here.
  const std::string main_knob = local_name ? std::string(local_name) + "." + log_knob : log_knob;
  // setting: <SUBSYS>_LOG
  const bool set = knob(main_knob, &path) || config_is_set_raw(main_knob.c_str());
  // Syslog overrides a configured path. Otherwise a knob set to the empty text leaves path empty,
  // and dprintf_install_outputs skips such a row.
  if (to_syslog) {
    path = "SYSLOG";
  } else if (!set) {
    std::string base;
    if (local_name) {
      base = local_name;
    } else if (!knob("SUBSYSTEM", &base)) {
      base = subsys;
    }
    // With no local name and no SUBSYSTEM knob, subsys "JOB_QUEUE" and directory "/var/log" give
    // "/var/log/JobQueueLog".
    path = log_dir + "/" + camel_cased(base) + "Log";
  }
  r.path = path;
  // Recorded only when the path came from the knob: the open failure message names this knob, or
  // else blames the LOG folder.
  if (set) r.knob = main_knob;
  r.max_log = default_max_log;
  r.max_num = 1;
  r.truncate_on_open = false;
  r.accepts_all = true;
  r.rotate_by_time = false;
  r.header_flags = header;
  r.verbose_categories = verbose;
}

// The row of a category's own log: a row already naming the same path
// takes the category too, else a new row does.
size_t category_log_row(std::vector<DebugOutputConfig>& built, int category,
                        const std::string& log_knob, bool to_syslog, int64_t default_max_log) {
  // A category without its own knob keeps an empty path, even when logging to syslog. Such
  // categories gather in one row with an empty path, which installation skips.
  std::string path;
  // setting: <SUBSYS>_LOG
  if (knob(log_knob, &path) && to_syslog) path = "SYSLOG";
  for (size_t i = 0; i < built.size(); ++i) {
    if (built[i].path == path) {
      built[i].categories |= 1u << category;
      return i;
    }
  }
  // The caller gets an index, not a pointer, because push_back may move the rows.
  DebugOutputConfig r;
  r.categories = 1u << category;
  r.path = path;
  r.max_log = default_max_log;
  r.max_num = 1;
  r.header_flags = category == static_cast<int>(D_AUDIT) ? D_IDENT : 0;
  built.push_back(r);
  return built.size() - 1;
}

// A row's truncation on open, size or time limit and number of old logs,
// from the settings named after its log.
void read_log_row_limits(DebugOutputConfig& r, const std::string& name) {
  // The row's current value serves as the default, so a category that shares a row changes its
  // truncation only through a knob of its own.
  r.truncate_on_open =
      // setting: TRUNC_<SUBSYS>_LOG_ON_OPEN
      config_bool_int(("TRUNC_" + name + "_LOG_ON_OPEN").c_str(), r.truncate_on_open ? 1 : 0) != 0;
  bool is_time = false;
  int64_t max_log = r.max_log;
  std::string max_text;
  // setting: MAX_<SUBSYS>_LOG
  if (knob("MAX_" + name + "_LOG", &max_text)) {
    // setting: MAX_<SUBSYS>_LOG
    read_size_knob("MAX_" + name + "_LOG", &max_log, &is_time);
    // The limit and its unit change together; a limit in seconds read as bytes would rotate at the
    // wrong point.
    r.max_log = max_log;
    r.rotate_by_time = is_time;
  }
  // setting: MAX_NUM_<SUBSYS>_LOG
  config_int_checked(("MAX_NUM_" + name + "_LOG").c_str(), &r.max_num, false, 1, true, 0, INT_MAX);
}

}  // namespace

// With rows null the result is installed and 0 returned. Otherwise up to max_rows rows are copied
// and the full count is returned, which may exceed max_rows; a caller can pass max_rows 0 to learn
// the size it needs.
int dprintf_setup_from_params(const char* subsys, DebugOutputConfig* rows, int max_rows) {
  // Row 0 is reserved for the main log. dprintf_install_outputs treats the first row specially, so
  // it must stay in front.
  std::vector<DebugOutputConfig> built(1);
  int64_t default_max_log = 10 * 1024 * 1024;
  uint32_t header = 0;
  uint32_t verbose = 0;
  built[0].categories = (1u << D_ALWAYS) | (1u << D_ERROR);
  built[0].accepts_all = true;

  // ALL_DEBUG is parsed before the subsystem's flags into the same masks. The header must be
  // complete before fill_main_log_row copies it, and read_log_wide_settings may still add to it.
  parse_knob_into("ALL_DEBUG", &header, &built[0].categories, &verbose);
  read_size_knob("MAX_DEFAULT_LOG", &default_max_log, nullptr);
  parse_subsystem_debug(subsys, &header, &built[0].categories, &verbose);

  // Read first, then handed over in one step.
  const LogSettings settings = read_log_wide_settings(subsys, &header);
  // Rows asked for are a dry run (a trial of a new configuration): nothing
  // of the log changes.
  if (!rows) dprintf_apply_settings(settings);
  const bool to_syslog = config_bool("LOG_TO_SYSLOG", false);

  SubsystemInfo* me = get_mySubSystem();
  const char* local_name = me->localNameOr(nullptr);
  // One pass for each bit of the 32-bit category mask. Pass 0 is the main log. Later passes append
  // the category name without its first character, so a name D_AUDIT with subsystem MASTER reads
  // MASTER_AUDIT_LOG.
  for (int n = 0; n < 32; ++n) {
    const std::string name =
        n == 0 ? std::string(subsys) : std::string(subsys) + (debug_category_name(n) + 1);
    const std::string log_knob = name + "_LOG";
    size_t row = 0;
    if (n == 0) {
      fill_main_log_row(built[0], subsys, local_name, log_knob, settings.log_dir, to_syslog,
                        default_max_log, header, verbose);
    } else {
      row = category_log_row(built, n, log_knob, to_syslog, default_max_log);
    }
    read_log_row_limits(built[row], name);
  }

  const int count = static_cast<int>(built.size());
  if (!rows) {
    dprintf_install_outputs(built.data(), count);
    return 0;
  }
  if (max_rows <= 0) return count;
  for (int i = 0; i < count && i < max_rows; ++i) rows[i] = built[i];
  return count;
}

// The second argument is ignored. Only the time settings can be marked in settings, so a tool
// leaves the lock settings and log directory alone. A null or empty path means standard error.
int dprintf_setup_for_tool(const char* subsys, const char*, const char* path) {
  DebugOutputConfig row;
  row.categories = (1u << D_ALWAYS) | (1u << D_ERROR);
  row.accepts_all = true;
  parse_knob_into("ALL_DEBUG", &row.header_flags, &row.categories, &row.verbose_categories);
  parse_subsystem_debug(subsys, &row.header_flags, &row.categories, &row.verbose_categories);
  LogSettings settings;
  read_time_settings(&row.header_flags, &settings);
  dprintf_apply_settings(settings);
  row.path = (path && *path) ? path : "2>";
  dprintf_install_outputs(&row, 1);
  return 0;
}

// Returns 1 when the buffer becomes the only output. Returns 0, with the present outputs
// untouched, when flags is 0 and TOOL_DEBUG_ON_ERROR is not set.
int dprintf_setup_error_buffer(uint32_t flags) {
  DebugOutputConfig row;
  row.path = ">BUFFER";
  if (flags != 0) {
    merge_debug_flags(nullptr, flags, &row.header_flags, &row.categories, &row.verbose_categories);
    // Explicit flags make the buffer accept everything only if they include D_ALWAYS; the knob's
    // path below accepts everything regardless.
    row.accepts_all = (row.categories & (1u << D_ALWAYS)) != 0;
  } else {
    std::string text;
    if (!knob("TOOL_DEBUG_ON_ERROR", &text)) return 0;
    row.categories = (1u << D_ALWAYS) | (1u << D_ERROR);
    row.accepts_all = true;
    parse_debug_flags(text.c_str(), 0, &row.header_flags, &row.categories, &row.verbose_categories);
  }
  dprintf_install_outputs(&row, 1);
  return 1;
}

// ---- installation ---------------------------------------------------------------------------

void dprintf_install_outputs(const DebugOutputConfig* rows, int count) {
  // Held for the whole swap, so writers that take this lock see either the old outputs or the new
  // ones. It is recursive, so calls made from here may take it again.
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  std::vector<DebugOutput>* old_logs = DebugLogs;
  auto* logs = new std::vector<DebugOutput>;
  // Each row adds at most one output, so the vector does not reallocate while the loop fills it.
  logs->reserve(static_cast<size_t>(count > 0 ? count : 0));
  uint32_t basic = (1u << D_ALWAYS) | (1u << D_ERROR) | (1u << D_STATUS);
  uint32_t verbose = 0;
  uint32_t header = 0;

  for (int i = 0; i < count; ++i) {
    const DebugOutputConfig& row = rows[i];
    // Skipped before the first-row handling below: when the main log's path is empty, the default
    // basic categories above stand and later rows add to them.
    if (row.path.empty()) continue;
    DebugOutput* out = nullptr;
    for (DebugOutput& existing : *logs) {
      // Rows with the same path share one output and one stream. Only the categories are merged;
      // size limit, old-log count and truncation stay those of the earlier row.
      if (existing.path == row.path) {
        existing.categories |= row.categories;
        out = &existing;
        break;
      }
    }
    const bool created = out == nullptr;
    if (created) {
      logs->emplace_back(row);
      out = &logs->back();
      if (row.path == "1>") {
        out->kind = DebugOutputStdout;
      } else if (row.path == "2>") {
        out->kind = DebugOutputStderr;
      } else if (row.path == "OUTDBGSTR") {
        out->kind = DebugOutputSink;
        out->writer = dprintf_write_to_debugger;
      } else if (row.path == ">BUFFER") {
        out->kind = DebugOutputSink;
        out->writer = dprintf_write_to_buffer;
        out->sink = dprintf_error_buffer();
      } else {
        out->kind = DebugOutputFile;
      }
    }

    // The first row replaces the default categories and alone supplies the header flags; later
    // rows only add categories.
    if (i == 0) {
      basic = row.categories;
      verbose = row.verbose_categories;
      header = row.header_flags;
      // Must come before try_open below, which may create, truncate or otherwise touch the file
      // whose time is wanted.
      if (first_installation && out->kind == DebugOutputFile) {
        dprintf_record_main_log_time(out->path.c_str());
      }
    } else {
      basic |= row.categories;
      verbose |= row.verbose_categories;
    }

    if (created && out->kind == DebugOutputFile) {
      // The trial open passes true for dont_panic_here, so a file that cannot be opened comes back
      // as false with errno set and the choice is made here.
      if (!out->try_open(first_installation && row.truncate_on_open, true)) {
        const int error = errno;
        // Only the main log is essential. Its failure ends in EXCEPT unless dont_panic is set, in
        // which case its path becomes the null device. Another log that fails to open keeps its
        // path and does not stop the installation.
        if (i == 0) {
          if (log_lock_state().dont_panic == 0) {
            // The host's reason, and where the path came from: a folder
            // that does not exist is the usual cause.
            const std::string origin =
                row.knob.empty() ? std::string("its folder, LOG, must exist")
                                 : row.knob + " names it, and its folder, usually LOG, must exist";
            EXCEPT("Cannot open log file '%s': %s (%s)", row.path.c_str(), std::strerror(error),
                   origin.c_str());
          }
          out->path = "NUL";
        }
      }
    }
  }

  // Published only after the loop, once the new files have been tried; until then DebugLogs still
  // names the old outputs.
  dprintf_basic_categories = basic;
  dprintf_verbose_categories = verbose;
  dprintf_header_flags = header;
  DebugLogs = logs;

  // The count is tested first, because with no rows rows[0] must not be read.
  if (count == 0 || rows[0].path == "2>" || rows[0].path == "CON:" ||
      rows[0].path == "\\dev\\tty") {
    fflush(stderr);
  }
  first_installation = false;
  dprintf_set_configured();
  // Freed only now that DebugLogs points at the new vector. The destructor of each old output
  // closes a file stream it still holds.
  delete old_logs;
  // Comes last, when the outputs are in place and the configured flag is set.
  dprintf_flush_queue();
}

// Looks at the main output only; false before the first installation or when no output was
// installed.
bool dprintf_logs_to_stderr() {
  return DebugLogs && !DebugLogs->empty() && DebugLogs->front().kind == DebugOutputStderr;
}

// Returns the former value so that a caller can restore it. A nonzero flag keeps
// DebugOutput::open_file from calling dprintf_fatal and lets installation fall back to the null
// device.
int dprintf_set_dont_panic(int flag) {
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  LogLockState& s = log_lock_state();
  const int previous = s.dont_panic;
  s.dont_panic = flag;
  return previous;
}

}  // namespace quarlo
