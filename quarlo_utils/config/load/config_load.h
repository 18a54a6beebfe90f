// Loading the whole configuration of a program into the process-wide knob
// table: the facts detected about this machine and process, the global
// source (QUARLO_CONFIG or the registry), the local files and directories,
// the user's own file, "_quarlo_" environment overrides, the persistent and
// runtime settings, the special macros of the host identity and the
// AUTO_USE templates. Every load starts from an empty table, so a reload
// sees exactly what a fresh start would.
//
// Failures to find or read a required source print to standard error (the
// log may not be set up yet) and exit with status 1, unless the options
// ask for a false result.
#pragma once

#include <string>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

class MyString;
class StringList;

// load_config options
inline constexpr unsigned CONFIG_KEEP_META = 0x001;
inline constexpr unsigned CONFIG_NO_AUTO_USE = 0x020;
inline constexpr unsigned CONFIG_RETURN_ERRORS = 0x100;
inline constexpr unsigned CONFIG_SHORT_MISSING_MESSAGE = 0x200;
inline constexpr unsigned CONFIG_WARN_SUBSYS_LOCALNAME = 0x400;
inline constexpr unsigned CONFIG_ROOT_IS_SOURCE = 0x800;

// The placeholder a configuration value must not keep.
inline constexpr const char* CONFIG_PLACEHOLDER_VALUE =
    "YOU_MUST_CHANGE_THIS_INVALID_QUARLO_CONFIGURATION_VALUE";

// Sets the C locale, reads every source and checks the result (fatal for a
// placeholder unless CONFIG_RETURN_ERRORS). False only where
// CONFIG_RETURN_ERRORS turned an error into a result.
bool load_config(unsigned options);
bool load_config_default();
// Reads the sources only (no locale, no final check). host names the
// machine (NULL: this one); root, with CONFIG_ROOT_IS_SOURCE or in the
// environment-only mode, the global source.
bool load_config_with(const char* host, unsigned options, const char* root);
// Whether a missing global source is allowed; returns the previous value.
bool config_allow_missing_source(bool allow);

bool read_config_sources(const char* host, bool short_message, unsigned options, const char* root);
// What a load sets beside the table, from the table in force: the fatal
// error's abort, fsync and the record language's configuration.
void apply_config_wide_settings();
bool check_config(bool abort, unsigned options);

// The interface settings (NETWORK_INTERFACE, ENABLE_IPV4, ENABLE_IPV6)
// checked against this host's interfaces. A load ends the program on a
// failure, unless the program said it checks them itself with its other
// settings (a daemon, whose start and reload refuse a value naming the
// setting, its value and where it is set).
void leave_interface_check_to_program();
// Ends the program through fatal_error with the reason when the interface
// settings cannot be used here, the setting at fault read last.
void check_interface_settings();

// The global source from QUARLO_CONFIG or the registry (path set), or NULL.
const char* find_global_config_source(unsigned options, MyString& path);
// Reads one source (a file, or a command ending in '|') into the table.
void read_config_source(const char* path, int depth, const char* kind, const char* host,
                        bool required);
void process_local_config_dirs(const char* directories, const char* host);
void process_local_config_files(const char* knob, const char* host);
bool locate_user_config_file(MyString& out, const char* name, bool check_opens, bool force);
// Reads TILDE from the registry anew; the stored text or NULL.
const char* config_tilde();
void insert_platform_macros();
void insert_special_macros(const char* host);
void apply_auto_use_knobs(unsigned options);
// Whether user can read every source of the last load; those it cannot
// are appended to unreadable.
bool config_sources_readable_by(const char* user, StringList& unreadable);
void platform_config_hook();

// The path (or command) of the global source read last, "" when none.
const char* config_global_source();
// The per-user file read last, "" when none.
const char* config_user_source();

// Where a knob was defined: the source name, ", line N" when known and
// ", use CATEGORY:Name+N" for a template line.
const char* describe_knob_origin(const KnobMeta& meta, MyString& out);

// For tests: the load state as a fresh process has it (first load pending,
// global source search on, nothing remembered, the table emptied).
void reset_config_load_for_tests();

}  // namespace quarlo
