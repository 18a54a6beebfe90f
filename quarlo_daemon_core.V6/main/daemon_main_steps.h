// The steps of the daemon main that its own files share; the program-facing
// interface is daemon_main.h.
#pragma once

#include <string>

namespace quarlo {

class DaemonCore;

// "-log": LOG becomes the directory, created when missing.
void use_log_directory(const std::string& log_dir);
// "-append": <SUBSYS>_LOG (which must be set) gets ".<append>" added, also
// under the local name.
void set_log_append(const std::string& append);
// "-dynamic": LOG, SPOOL and EXECUTE get a per-process suffix, and the
// children learn them through "_<product>_" environment entries.
void setup_dynamic_directories();
// Logs, once at start, a LOCK folder that does not exist or is no folder.
void report_unusable_lock_directory();

// What a daemon reads of its configuration besides the typed settings, read
// as its use reads it: the log settings as the log set-up reads them (a dry
// run that changes nothing of the log) and the security policy of every
// permission level as a session builds it. A refusal ends it through
// fatal_error; the start and a reconfiguration's trial run it under
// config_values_acceptable and reload_config, so that a value refused at
// its use is refused before the daemon runs on it.
void read_daemon_settings_as_used();
// Its log settings alone: whether the log can be set up to say why a start
// is refused.
void read_log_settings_as_used();
// Logs each security method list that names methods this build does not
// know, with the list's file and line: once the log is set up at start, and
// after each reconfiguration that is taken.
void log_unknown_method_names();

// Registers the rows of the standard table whose handlers exist: the
// signals and timers, and the commands.
void register_standard_signals_and_timers(DaemonCore& core);
void register_standard_commands(DaemonCore& core);

// The token requests' part of the reconfiguration: every auto-approval
// rule dropped and every pending request failed; the automatic token
// requester's queue emptied. Both live with the token requests
// (tokens/token_requests.h, tokens/token_requester.h).
void drop_token_approval_rules_and_fail_requests();
void empty_token_requester_queue();

}  // namespace quarlo
