// The shutdown family: the commands that ask for a shutdown or set its
// mode, and the handlers of SIGHUP, SIGQUIT and SIGTERM that carry it out.
// The commands only raise the daemon's own signals; the signal handlers
// run from the loop, never in an asynchronous signal context.
#include <climits>

#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/administration/admin_replies.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

ShutdownState& shutdown_state() {
  static ShutdownState state;
  return state;
}

int handle_off_fast(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_off_fast", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) core->sendSignalToSelf(DC_SIGQUIT);
  return 1;
}

int handle_off_graceful(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_off_graceful", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) core->sendSignalToSelf(DC_SIGTERM);
  return 1;
}

int handle_off_peaceful(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_off_peaceful", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) {
    core->setPeacefulShutdown(true);
    core->sendSignalToSelf(DC_SIGTERM);
  }
  return 1;
}

int handle_off_force(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_off_force", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) {
    // A SIGTERM already acted on is acted on once more, without peace.
    core->setPeacefulShutdown(false);
    shutdown_state().acceptSigterm = true;
    core->sendSignalToSelf(DC_SIGTERM);
  }
  return 1;
}

int handle_set_peaceful_shutdown(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_set_peaceful_shutdown", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) core->setPeacefulShutdown(true);
  return 1;
}

int handle_set_force_shutdown(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_set_force_shutdown", D_ALWAYS)) return 0;
  if (DaemonCore* core = DaemonCore::current()) core->setPeacefulShutdown(false);
  shutdown_state().acceptSigterm = true;
  return 1;
}

int handle_dc_sighup(int) {
  dprintf(D_ALWAYS, "Got SIGHUP.  Re-reading config files.\n");
  administration_hooks().reconfigure();
  return 1;
}

int handle_dc_sigquit(int) {
  ShutdownState& state = shutdown_state();
  if (state.fastShutdownDone) {
    dprintf(D_FULLDEBUG, "Got SIGQUIT, but we've already done fast shutdown.  Ignoring.\n");
    return 1;
  }
  state.fastShutdownDone = true;
  dprintf(D_ALWAYS, "Got SIGQUIT.  Performing fast shutdown.\n");
  administration_hooks().shutdown_fast();
  return 1;
}

int handle_dc_sigterm(int) {
  ShutdownState& state = shutdown_state();
  if (!state.acceptSigterm) {
    dprintf(D_FULLDEBUG, "Got SIGTERM, but we've already done graceful shutdown.  Ignoring.\n");
    return 1;
  }
  state.acceptSigterm = false;
  dprintf(D_ALWAYS, "Got SIGTERM. Performing graceful shutdown.\n");
  DaemonCore* core = DaemonCore::current();
  if (core && core->isPeacefulShutdown()) {
    dprintf(D_FULLDEBUG, "Peaceful shutdown in effect.  No timeout enforced.\n");
  } else {
    const int timeout = config_int("SHUTDOWN_GRACEFUL_TIMEOUT", 1800, INT_MIN, INT_MAX);
    // A negative time-out becomes a delay beyond any real time: no time-out.
    if (core)
      core->Schedule_Timer(static_cast<unsigned>(timeout), main_shutdown_fast,
                           "main_shutdown_fast");
    dprintf(D_FULLDEBUG, "Started timer to call main_shutdown_fast in %d seconds\n", timeout);
  }
  administration_hooks().shutdown_graceful();
  return 1;
}

void handle_dc_sigterm_timer() { handle_dc_sigterm(DC_SIGTERM); }

void main_shutdown_fast() { administration_hooks().shutdown_fast(); }

AdministrationHooks& administration_hooks() {
  static AdministrationHooks hooks;
  return hooks;
}

}  // namespace quarlo
