// The order of a configuration load, the load's process-wide state and the
// environment overrides.
#include "quarlo_utils/config/load/config_load.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/config/load/persistent_config.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/process/system_info_hook.h"
#include "quarlo_utils/records/extensions/jovalin_config.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Fills the process-wide knob table in one fixed sequence, read_config_sources, in which each
// stage may rely on knobs set by the stages before it. The local files, for example, are found
// through LOCAL_CONFIG_DIR and LOCAL_CONFIG_FILE, which the global source can set. load_config
// wraps that sequence in the locale change and the final check, while load_config_with runs it
// bare. Facts that outlive a single load sit in the one ConfigLoadState, and prepare_table uses
// its first_load flag to choose between building the table and emptying it.
constexpr int kLoadConfigEnvIndex = 13;  // QUARLO_CONFIG

const char* product_lower() { return product_word->lower; }
const char* product_upper() { return product_word->upper; }
const char* product_capitalised() { return product_word->capitalised; }

// First load: the table with the load's options (metadata and per-default
// counters when asked); later loads: the same table emptied.
void prepare_table(unsigned options) {
  KnobTable& table = config_knob_table();
  ConfigLoadState& state = config_load_state();
  if (state.first_load) {
    const bool keep_meta = (options & CONFIG_KEEP_META) != 0;
    init_knob_table(table, (options & ~CONFIG_KEEP_META) | KNOB_TABLE_PRAGMAS);
    // The parsers report to standard error as they go, before the load's
    // own line naming the source.
    delete table.error_stack;
    table.error_stack = nullptr;
    attach_default_knobs(table, keep_meta);
    if (keep_meta) table.option_bits |= KNOB_TABLE_KEEP_META;
    state.first_load = false;
  } else {
    // A later load does not look at options here: the table keeps the bits it already had. Both
    // the bits and the presence of counters must be read before clear().
    const unsigned bits = table.option_bits;
    const bool counters = table.default_view && table.default_view->counters;
    table.clear();
    table.option_bits = bits;
    attach_default_knobs(table, counters);
    // A reload gives the parsers' reports back with its failure.
    if (config_reload_under_way()) table.error_stack = new ErrorStack;
  }
  // Both branches forget the sources of the previous load, so the lists describe only the load now
  // starting.
  state.global_source = "";
  config_local_sources().removeAll();
}

// "Owner == "VALUE"" with VALUE as a string literal of the record language.
std::string owner_constraint(const char* value) {
  // Quotes and backslashes get a backslash so that they cannot end the literal early: a"b becomes
  // Owner == "a\"b".
  std::string text = "Owner == \"";
  for (const char* p = value; *p; ++p) {
    if (*p == '"' || *p == '\\') text += '\\';
    text += *p;
  }
  return text + "\"";
}

// Every "_quarlo_NAME=VALUE" entry of the environment sets NAME.
void apply_environment_overrides() {
  const std::string prefix = std::string("_") + product_lower() + "_";
  char** entries = process_environ();
  if (!entries) return;
  KnobTable& table = config_knob_table();
  KnobSource source;
  source.source = KNOB_SOURCE_ENVIRONMENT;
  KnobLookupContext context = config_default_lookup_context();
  for (char** entry = entries; *entry; ++entry) {
    // The prefix matches in any letter case, so _QUARLO_X=1 and _quarlo_X=1 both set X.
    if (strnicmp_ascii(*entry, prefix.c_str(), prefix.size()) != 0) continue;
    // Splitting writes NULs into the text, so it works on a copy and leaves the process
    // environment as it was.
    char* copy = strdup(*entry);
    if (!copy) EXCEPT("Out of memory in %s:%d", __FILE__, __LINE__);
    char* equals = strchr(copy, '=');
    if (!equals) {
      free(copy);
      continue;
    }
    *equals = '\0';
    // The name ends at its first whitespace: "_quarlo_FOO BAR=1" sets FOO. In the value only
    // leading whitespace is dropped, and an empty value is still inserted.
    for (char* p = copy; *p; ++p) {
      if (isspace(static_cast<unsigned char>(*p))) {
        *p = '\0';
        break;
      }
    }
    const char* value = equals + 1;
    while (*value && isspace(static_cast<unsigned char>(*value))) ++value;
    const char* name = copy + prefix.size();
    // _quarlo_START_owner=ann sets START to Owner == "ann" rather than a knob called START_owner.
    // This suffix is matched in exact case, unlike the prefix.
    if (strcmp(name, "START_owner") == 0) {
      insert_knob("START", owner_constraint(value).c_str(), table, source, context, false);
    } else if (*name) {
      insert_knob(name, value, table, source, context, false);
    }
    free(copy);
  }
}

// Which global source to read: false when the load stops (with a message).
bool choose_global_source(unsigned options, bool short_message, const char* root, MyString& path) {
  // True with an empty path means "go on without a global source"; the caller then skips that
  // stage.
  ConfigLoadState& state = config_load_state();
  const char* named = nullptr;
  if (!(options & CONFIG_ROOT_IS_SOURCE)) {
    // Without CONFIG_ROOT_IS_SOURCE, root counts only when the variable says ONLY_ENV. If root is
    // null as well, nothing is named, the search is off and the load goes on with no global
    // source.
    const char* designation = getenv(EnvGetName(kLoadConfigEnvIndex));
    if (designation && stricmp_ascii(designation, "ONLY_ENV") == 0) {
      state.search_for_global_source = false;
      named = root;
    }
  } else if (root && stricmp_ascii(root, "ONLY_ENV") == 0) {
    state.search_for_global_source = false;
  } else {
    // A null root with CONFIG_ROOT_IS_SOURCE names nothing, so the ordinary search below still
    // runs.
    named = root;
  }
  if (named) {
    path = named;
    return true;
  }
  if (!state.search_for_global_source) return true;
  if (find_global_config_source(options, path)) return true;
  path = "";
  if (state.allow_missing_global_source) return true;
  std::string text;
  if (short_message) {
    text = std::string(product_capitalised()) + " error: can't find config source.\n";
  } else {
    text = std::string("\nNeither the environment variable ") + product_upper() + "_CONFIG,\n" +
           "nor the registry contains a " + product_lower() + "_config source.\n" + "Either set " +
           product_upper() + "_CONFIG to point to a valid config source,\n" + "or put a \"" +
           product_lower() + "_config\" source in the registry at:\n " +
           "HKEY_LOCAL_MACHINE\\Software\\" + product_lower() + "\\" + product_upper() + "_CONFIG";
    // The fixed text ends without a line end; on this host the registry is
    // an emulation few will look for, so the variable is what to set.
    text += std::string("\nHint: set ") + product_upper() +
            "_CONFIG to a configuration file; docs/examples/daemon.conf is a sample.\n";
  }
  if (options & CONFIG_RETURN_ERRORS) {
    fputs(text.c_str(), stderr);
    return false;
  }
  if (!short_message) text += "Exiting.\n\n";
  // Control does not come back from config_load_failed, which is why no return follows.
  config_load_failed(1, text);
}

void insert_host_names(const char* host) {
  const MyString short_name = local_host_name();
  // host replaces only HOSTNAME; FULL_HOSTNAME is still this machine's own name.
  insert_detected_knob("HOSTNAME", host ? host : short_name.c_str());
  const MyString full_name = local_host_fqdn();
  insert_detected_knob("FULL_HOSTNAME", full_name.c_str());
  // TILDE was already inserted before the global source was read; inserting it again puts the
  // registry's value back over one that source may have set.
  if (config_load_state().tilde) insert_detected_knob("TILDE", config_load_state().tilde);
}

void read_local_configuration(const char* host) {
  OwnedCString first(config_string("LOCAL_CONFIG_DIR"));
  if (first) process_local_config_dirs(first.get(), host);
  process_local_config_files("LOCAL_CONFIG_FILE", host);
  // Reading the files may have changed LOCAL_CONFIG_DIR, so it is looked up again. If it went from
  // "/a" to "/b", /b is read too; a further change made by /b is not followed. The whole strings
  // are compared, so going from "/a" to "/a,/b" reads /a a second time.
  OwnedCString second(config_string("LOCAL_CONFIG_DIR"));
  if (second && (!first || strcmp(first.get(), second.get()) != 0)) {
    process_local_config_dirs(second.get(), host);
  }
}

void read_user_configuration(const char* host) {
  ConfigLoadState& state = config_load_state();
  state.user_source = "";
  std::string name;
  config_string_into("USER_CONFIG_FILE", name);
  // The file must open to be accepted, and a process that can switch ids gets false here, so it
  // reads no user file.
  if (name.empty() || !locate_user_config_file(state.user_source, name.c_str(), true, false)) {
    return;
  }
  dprintf(D_CONFIG | D_VERBOSE, "Reading %s user-specific configuration from '%s'\n",
          product_lower(), state.user_source.c_str());
  // Not required, so a file that has vanished since the check is skipped; one with a syntax error
  // still fails the load.
  read_config_source(state.user_source.c_str(), 1, "user_config source", host, false);
  // The user's file joins the local sources as well; config_sources_readable_by compares against
  // user_source to leave it out of its check.
  config_local_sources().append(state.user_source.c_str());
}

// Lives outside ConfigLoadState, so reset_config_load_for_tests does not clear it.
bool interface_check_left_to_program = false;

void check_network_interfaces() {
  if (interface_check_left_to_program) return;
  ErrorStack errors;
  if (init_network_interfaces(&errors)) return;
  const std::string text = errors.fullText();
  // A tool only reports the problem and carries on with its load; any other subsystem ends here.
  if (strcmp(get_mySubSystem()->getName(), "TOOL") == 0) {
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
  } else {
    EXCEPT("%s", text.c_str());
  }
}

void set_default_domain(const char* name) {
  // setting: read by set_default_domain
  OwnedCString value(config_string(name));
  // A configured value wins; the full host name only fills the gap.
  if (value) return;
  const MyString full_name = local_host_fqdn();
  insert_detected_knob(name, full_name.c_str());
}

}  // namespace

ConfigLoadState& config_load_state() {
  static ConfigLoadState state;
  return state;
}

void insert_detected_knob(const char* name, const char* value) {
  // A null value is ignored, leaving the knob as it was.
  if (!name || !value) return;
  KnobSource source;
  source.source = KNOB_SOURCE_DETECTED;
  KnobLookupContext context = config_default_lookup_context();
  insert_knob(name, value, config_knob_table(), source, context, false);
}

bool names_config_command(const char* text) {
  if (!text || !strchr(text, '|')) return false;
  const size_t length = strlen(text);
  // "gen.sh |" is a command, but "a|b" is not, nor is "gen.sh | " with a blank after the bar.
  return length > 0 && text[length - 1] == '|';
}

bool load_config(unsigned options) {
  // The process locale is "C" ("English" on the original platform), so that
  // numbers in configuration texts read the same everywhere.
  setlocale(LC_ALL, "C");
  if (!read_config_sources(nullptr, (options & CONFIG_SHORT_MISSING_MESSAGE) != 0, options,
                           nullptr)) {
    return false;
  }
  // 0x600 passes on CONFIG_SHORT_MISSING_MESSAGE (0x200) and CONFIG_WARN_SUBSYS_LOCALNAME (0x400);
  // check_config acts only on the latter.
  return check_config(!(options & CONFIG_RETURN_ERRORS), options & 0x600);
}

bool load_config_default() { return load_config(CONFIG_KEEP_META); }

bool load_config_with(const char* host, unsigned options, const char* root) {
  return read_config_sources(host, (options & CONFIG_SHORT_MISSING_MESSAGE) != 0, options, root);
}

bool config_allow_missing_source(bool allow) {
  // Beyond a source that cannot be found, this also lets a load skip a global source that was
  // named but cannot be read.
  bool& flag = config_load_state().allow_missing_global_source;
  const bool previous = flag;
  flag = allow;
  return previous;
}

bool read_config_sources(const char* host, bool short_message, unsigned options, const char* root) {
  ConfigLoadState& state = config_load_state();
  // Reaches the table only on the first load, since prepare_table ignores options afterwards.
  options |= KNOB_TABLE_WARN_COLON;
  prepare_table(options);
  SubsystemInfo* me = get_mySubSystem();
  dprintf(D_CONFIG, "config: using subsystem '%s', local '%s'\n", me->configName(),
          me->getLocalName() ? me->getLocalName() : "");

  if (config_tilde()) insert_detected_knob("TILDE", state.tilde);
  if (const SystemInfoHooks* hooks = system_info()) {
    if (hooks->forget_network_devices) hooks->forget_network_devices();
  }
  insert_platform_macros();

  MyString global;
  // On false the old configuration is already gone: prepare_table has emptied the table.
  if (!choose_global_source(options, short_message, root, global)) return false;
  if (global.c_str() && *global.c_str()) {
    // host is passed as null on purpose: read_config_source drops the requirement whenever a host
    // is given, and the global source must stay required even then.
    read_config_source(global.c_str(), 0, "global config source", nullptr,
                       !state.allow_missing_global_source);
    state.global_source = global;
  }

  insert_host_names(host);
  read_local_configuration(host);
  read_user_configuration(host);
  // Comes after the files so that the environment overrides them.
  apply_environment_overrides();
  insert_special_macros(host);
  read_persistent_and_runtime_config();
  check_network_interfaces();
  {
    OwnedCString domain(config_string("DEFAULT_DOMAIN_NAME"));
    if (domain) init_local_host_identity();
  }
  init_local_host_identity();
  // Repeated because the host identity has been settled since the first call.
  insert_special_macros(host);
  // Must follow init_local_host_identity, as the default is taken from the full host name.
  set_default_domain("FILESYSTEM_DOMAIN");
  set_default_domain("UID_DOMAIN");

  KnobTable& table = config_knob_table();
  sort_knob_table(table);
  if (!(options & CONFIG_NO_AUTO_USE)) {
    apply_auto_use_knobs(options);
    // Templates can add knobs behind the sorted part: with 300 sorted and 2 added, 302 > 300 calls
    // for a new sort.
    if (table.count > table.sorted_count) sort_knob_table(table);
  }
  // Last, so that these settings see values brought in by templates too.
  apply_config_wide_settings();
  return true;
}

void apply_config_wide_settings() {
  // Read during the load itself, before anyone can say where a bad value is
  // set: one that is not a boolean keeps the row's default here and is
  // refused by the check a start or a reload makes of every typed row, in
  // its form, naming the file and line.
  set_fatal_error_abort(config_is_true("ABORT_ON_EXCEPTION"));
  // Fsync stays on unless the knob reads as false.
  const bool fsync = !config_is_false("QUARLO_FSYNC");
  set_fsync_enabled(fsync);
  if (!fsync) dprintf(D_FULLDEBUG, "FSYNC while writing user logs turned off.\n");
  configure_jovalin_support();
}

// Both accessors point into the load state, which the next load overwrites; copy the text to keep
// it longer.
const char* config_global_source() { return config_load_state().global_source.c_str(); }
const char* config_user_source() { return config_load_state().user_source.c_str(); }

void platform_config_hook() {}

void reset_config_load_for_tests() {
  ConfigLoadState& state = config_load_state();
  // tilde is a raw pointer, so it is freed before the assignment below replaces it with null.
  free(state.tilde);
  state = ConfigLoadState{};
  state.global_source = "";
  state.user_source = "";
  config_local_sources().removeAll();
  KnobTable& table = config_knob_table();
  table.clear();
  table.option_bits = 0;
  attach_default_knobs(table, false);
}

// Affects only interface checks that come after it, so a program calls it before its first load.
void leave_interface_check_to_program() { interface_check_left_to_program = true; }

// Unlike the check inside a load, this one makes no exception for tools.
void check_interface_settings() {
  ErrorStack errors;
  if (init_network_interfaces(&errors)) return;
  // Read again last, so that a refusal names it: ENABLE_IPV4's faults are
  // codes 1, 3 and 4, ENABLE_IPV6's 5 and 6, NETWORK_INTERFACE's the rest.
  const int code = errors.codeAt(0);
  const char* at_fault = (code == 1 || code == 3 || code == 4) ? "ENABLE_IPV4"
                         : (code == 5 || code == 6)            ? "ENABLE_IPV6"
                                                               : "NETWORK_INTERFACE";
  std::string value;
  // setting: ENABLE_IPV4, ENABLE_IPV6, NETWORK_INTERFACE
  config_string_into(at_fault, value);
  EXCEPT("%s", errors.fullText().c_str());
}

}  // namespace quarlo
