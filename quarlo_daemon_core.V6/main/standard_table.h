// The standard signals, timers and commands every daemon registers, as one
// table. A row whose handler does not exist yet (it comes with child
// processes and token requests) holds a null handler and is not registered;
// filling the handler switches the row on.
#pragma once

#include <span>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace quarlo {

// A row's handler is a plain function, or a member function of the daemon
// core itself.
struct StandardSignalRow {
  int number;
  const char* name;
  const char* handler_description;
  SignalHandler handler;
  SignalHandlercpp member_handler;
};

// Timers due at once; period 0 runs once (the handler may re-arm itself).
struct StandardTimerRow {
  const char* description;
  unsigned period;
  TimerHandler handler;
};

struct StandardCommandRow {
  int number;
  const char* name;
  PermissionLevel permission;
  int alternate;  // a further level that grants the command; -1 none
  bool force_authentication;
  int payload_wait;
  const char* handler_description;
  CommandHandler handler;
};

std::span<const StandardSignalRow> standard_signal_rows();
std::span<const StandardTimerRow> standard_timer_rows();
std::span<const StandardCommandRow> standard_command_rows();

// The run-for timer's handler (the SIGTERM handler).
TimerHandler run_for_timer_handler();
// The cookie refresh timer's handler. Its period is
// SEC_DEFAULT_SESSION_DURATION / 2 + 1.
TimerHandler cookie_refresh_handler();

}  // namespace quarlo
