// The runtime's side of the conversation with the credential monitor, a
// separate process that refreshes users' credentials. Everything passes
// through files in the credential directories: the monitor's "pid" file,
// its "CREDMON_COMPLETE" file, and per-user ".mark" files that ask for a
// user's credentials to be swept once they are old enough.
//
// User names become file names only when the part before "@" passes
// is_valid_cred_name; otherwise the call logs and fails, touching nothing.
// The pid caches are process-wide and unguarded (main thread only). Ages and
// trust periods are measured on quarlo_platform::wall_clock_seconds().
#pragma once

#include <string>

namespace quarlo {

enum CredmonType { credmon_type_PWD = 0, credmon_type_KRB = 1, credmon_type_OAUTH = 2 };

// "Password", "Kerberos", "OAuth"; "!error" for any other value.
const char* credmon_type_name(int type);

// directory + "/" + the user name up to its first "@" + extension (may be
// NULL). False, with path emptied, when that user part is not a valid name.
bool credmon_user_file_name(std::string& path, const char* directory, const char* user,
                            const char* extension);

// The monitor's pid from SEC_CREDENTIAL_DIRECTORY's "pid" file, trusted for
// 20 seconds after a read; -1 when unknown.
int get_credmon_pid();

// Tells the Kerberos or OAuth monitor that credentials changed. Only logs
// (no signal can be sent); false when the type has no monitor or its pid is
// unknown.
bool credmon_signal(int type);

// Whether a monitor processes the credentials a store mode names: the
// Kerberos type with SEC_CREDENTIAL_DIRECTORY_KRB set, or the OAuth type
// with SEC_CREDENTIAL_DIRECTORY_OAUTH set.
bool credmon_handles_mode(int mode);

// Signals the monitor, then waits up to `seconds` (tested seconds + 2 times,
// one second apart) for the file to exist.
bool credmon_wait_for_file(int type, const char* path, int seconds);
// Waits likewise for "CREDMON_COMPLETE" in the directory; true at once when
// the directory is NULL.
bool credmon_wait_for_completion(int type, const char* directory, int seconds);
void credmon_clear_completion(const char* directory);

// Creates (replacing) or removes the user's ".mark" file, as root.
bool credmon_mark_for_sweep(const char* directory, const char* user);
bool credmon_clear_mark(const char* directory, const char* user);

// Sweeps one marked OAuth user whose mark is at least
// SEC_CREDENTIAL_SWEEP_DELAY seconds old: the mark, then the user's
// directory.
void credmon_sweep_user_directory(const char* credential_directory, const char* mark_name);
// Sweeps one marked Kerberos user whose mark is more than
// SEC_CREDENTIAL_SWEEP_DELAY seconds old: ".cred", ".cc", then the mark.
void credmon_sweep_mark_file(const char* mark_path);

// For tests: forgets every cached pid, and counts what waits do.
struct CredmonWaitProbe {
  int file_tests = 0;
  int sleeps = 0;
};
void reset_credmon_for_tests();
void set_credmon_wait_probe(CredmonWaitProbe* probe);

}  // namespace quarlo
