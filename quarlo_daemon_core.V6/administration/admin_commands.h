// The administrative commands every daemon answers, the handlers of its
// SIGHUP, SIGQUIT and SIGTERM, and the cookie services other parts call.
// The daemon main registers the handlers through its standard table and
// gives them, as AdministrationHooks, what they ask of it.
//
// Command handlers read their request and its end of message, answer where
// the command has an answer, and return 1 for a request served and 0
// otherwise; a read failure is logged in the handler's words and answered
// with nothing. All of them run on the loop's thread, one at a time.
#pragma once

#include <string>

namespace quarlo {

class Stream;

// What the handlers ask of the daemon main that registers them: the
// daemon-wide reconfiguration (the reconfiguration commands, SIGHUP) and
// the program's fast and graceful shutdown (SIGQUIT, SIGTERM and its
// time-out). The daemon main sets all three before it registers a handler.
struct AdministrationHooks {
  void (*reconfigure)() = nullptr;
  void (*shutdown_fast)() = nullptr;
  void (*shutdown_graceful)() = nullptr;
};
AdministrationHooks& administration_hooks();

// ---- the shutdown family (shutdown_commands.cpp) ----------------------------------
int handle_off_fast(int command, Stream* stream);
int handle_off_graceful(int command, Stream* stream);
int handle_off_force(int command, Stream* stream);
int handle_off_peaceful(int command, Stream* stream);
int handle_set_peaceful_shutdown(int command, Stream* stream);
int handle_set_force_shutdown(int command, Stream* stream);
// SIGHUP reconfigures; SIGQUIT shuts down fast once; SIGTERM begins a
// graceful shutdown once per arming, with a timer that forces the fast one
// SHUTDOWN_GRACEFUL_TIMEOUT seconds later unless the shutdown is peaceful.
int handle_dc_sighup(int signal_number);
int handle_dc_sigquit(int signal_number);
int handle_dc_sigterm(int signal_number);
// The run-for timer: SIGTERM as if it had arrived.
void handle_dc_sigterm_timer();
// The graceful shutdown's time-out: the daemon's fast shutdown.
void main_shutdown_fast();

// The shutdown state of the daemon main.
struct ShutdownState {
  bool acceptSigterm = true;
  bool fastShutdownDone = false;
};
ShutdownState& shutdown_state();

// ---- configuration (config_commands.cpp) ------------------------------------------
// DC_CONFIG_PERSIST and DC_CONFIG_RUNTIME.
int handle_config(int command, Stream* stream);
// CONFIG_VAL and DC_CONFIG_VAL.
int handle_config_val(int command, Stream* stream);

// ---- log files (fetch_log_commands.cpp) -------------------------------------------
// DC_FETCH_LOG, and DC_PURGE_LOG, which goes straight to the purge.
int handle_fetch_log(int command, Stream* stream);
int handle_fetch_log_history_purge(int command, Stream* stream);

// ---- the rest (daemon_services.cpp) ----------------------------------------------
int handle_nop(int command, Stream* stream);
// DC_RECONFIG and DC_RECONFIG_FULL.
int handle_reconfig(int command, Stream* stream);
int handle_invalidate_key(int command, Stream* stream);
int handle_dc_query_instance(int command, Stream* stream);
// The periodic cookie: 127 characters of [0-9A-F] and a NUL from the
// cryptographic generator, since a matching cookie skips the handshake.
void handle_cookie_refresh();

// The daemon core's cookie (setCookie: the current one becomes the
// previous one); false without a daemon core.
bool dc_set_cookie(int length, const unsigned char* bytes);

// The instance id made by the first DC_QUERY_INSTANCE; empty before.
const std::string& daemon_instance_id();

}  // namespace quarlo
