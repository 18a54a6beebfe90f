// Settings given to a running program from outside, filed under the name
// of whoever gave them (the admin name):
//   - persistent settings (ENABLE_PERSISTENT_CONFIG) are written to files
//     beside a top-level file P: P.<admin> holds the admin's configuration
//     text, P lists the admins ("RUNTIME_CONFIG_ADMIN = a, b"); both are
//     replaced through a ".tmp" companion and a rename, so a reader sees
//     the old file or the new one;
//   - runtime settings (ENABLE_RUNTIME_CONFIG) are kept in memory until the
//     process ends.
// Every configuration load applies the persistent files, then the runtime
// settings, over what the configuration files say.
//
// A text that does not parse is refused when it is given, so that a remote
// setting can never stop the next start; a damaged file found at load time
// still ends the process.
#pragma once

namespace quarlo {

// Works out the two switches and the top-level path once per process.
void init_persistent_config();

// Sets (config non-empty) or removes (NULL or empty) the persistent
// settings of admin. Both texts are malloc'd and always freed. 0, or -1
// when refused or when a file could not be written (the old files stay).
int set_persistent_config(char* admin, char* config);
// The same for the runtime settings: 0 when recorded or removed, -1 when
// refused.
int record_runtime_setting(char* admin, char* config);

// Applies the persistent files and the runtime settings to the process
// table; 1 when anything was applied. A text that does not parse ends the
// process.
int read_persistent_and_runtime_config();
int read_persistent_config();
bool read_runtime_config();
void process_persistent_config_source(const char* path, bool top_level);

// The top-level path ("" until worked out or when persistence is off).
const char* persistent_config_path();

// For tests: nothing worked out, no admin known, no runtime setting.
void reset_persistent_config_for_tests();

}  // namespace quarlo
