/*
 * Holds the standard signals, timers and commands of a daemon as constant tables and registers
 * them with a DaemonCore. The two register functions walk the tables row by row, pass over rows
 * without a handler, and first point the administration hooks at the daemon main's reconfigure and
 * shutdown functions. Timers whose interval is not fixed are treated apart: the run-for and cookie
 * timers get theirs at registration, while the two touch handlers, listed with period 0, schedule
 * their own next run.
 */
#include "quarlo_daemon_core.V6/main/standard_table.h"

#include <climits>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/records/tirel_no_ckpt.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/files/locks/file_lock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The alternate column holds a permission level as an int. Levels count from 0, so -1 cannot be
// mistaken for one.
constexpr int kNoAlternate = -1;
// The payload wait of a command whose client sends a body: the handler is
// called once the body is whole, within the exchange's own deadline (which
// binds first by default).
constexpr int kBody = 120;

// A row fills one of its last two fields: a plain function, or a member function of DaemonCore
// that is registered together with the object it runs on. The other field is null, and
// registration picks the call by which one is set.
constexpr StandardSignalRow kSignals[] = {
    {DC_SIGHUP, "SIGHUP", "handle_dc_sighup()", handle_dc_sighup, nullptr},
    {DC_SIGQUIT, "SIGQUIT", "handle_dc_sigquit()", handle_dc_sigquit, nullptr},
    {DC_SIGTERM, "SIGTERM", "handle_dc_sigterm()", handle_dc_sigterm, nullptr},
    {DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS", "HandleDC_SERVICEWAITPIDS()", nullptr,
     static_cast<SignalHandlercpp>(&DaemonCore::HandleDC_SERVICEWAITPIDS)},
};

// The number is the period in seconds. 0 marks a timer that is scheduled once and whose handler
// arms the next run itself, which lets it read its interval from the configuration each time;
// giving such a row a period as well would make its runs pile up.
constexpr StandardTimerRow kTimers[] = {
    {"dc_touch_log_file", 0, dc_touch_log_file},
    {"dc_touch_lock_files", 0, dc_touch_lock_files},
    {"check_session_cache", 300, check_session_cache},
    {"cleanup_request_map", 60, cleanup_request_map},
};

// After the number and name come the permission level, an alternate level or kNoAlternate, whether
// authentication is forced, the payload wait (0 for none), and the handler with its description.
// Several commands may share a handler: the DC_NOP rows all run handle_nop and differ in the level
// they demand, so a new level needs only a new row. DC_PURGE_LOG shares handle_fetch_log with
// DC_FETCH_LOG but carries its own description. The level decides who may run a command, so a
// change to that column changes access.
constexpr StandardCommandRow kCommands[] = {
    {DC_RECONFIG, "DC_RECONFIG", WRITE, kNoAlternate, false, 0, "handle_reconfig()",
     handle_reconfig},
    {DC_RECONFIG_FULL, "DC_RECONFIG_FULL", WRITE, kNoAlternate, false, 0, "handle_reconfig()",
     handle_reconfig},
    {DC_CONFIG_VAL, "DC_CONFIG_VAL", READ, kNoAlternate, false, kBody, "handle_config_val()",
     handle_config_val},
    {CONFIG_VAL, "CONFIG_VAL", READ, kNoAlternate, false, kBody, "handle_config_val()",
     handle_config_val},
    {DC_CONFIG_PERSIST, "DC_CONFIG_PERSIST", DAEMON, ALLOW, false, kBody, "handle_config()",
     handle_config},
    {DC_CONFIG_RUNTIME, "DC_CONFIG_RUNTIME", DAEMON, ALLOW, false, kBody, "handle_config()",
     handle_config},
    {DC_OFF_FAST, "DC_OFF_FAST", ADMINISTRATOR, kNoAlternate, false, 0, "handle_off_fast()",
     handle_off_fast},
    {DC_OFF_GRACEFUL, "DC_OFF_GRACEFUL", ADMINISTRATOR, kNoAlternate, false, 0,
     "handle_off_graceful()", handle_off_graceful},
    {DC_OFF_FORCE, "DC_OFF_FORCE", ADMINISTRATOR, kNoAlternate, false, 0, "handle_off_force()",
     handle_off_force},
    {DC_OFF_PEACEFUL, "DC_OFF_PEACEFUL", ADMINISTRATOR, kNoAlternate, false, 0,
     "handle_off_peaceful()", handle_off_peaceful},
    {DC_SET_PEACEFUL_SHUTDOWN, "DC_SET_PEACEFUL_SHUTDOWN", ADMINISTRATOR, kNoAlternate, false, 0,
     "handle_set_peaceful_shutdown()", handle_set_peaceful_shutdown},
    {DC_SET_FORCE_SHUTDOWN, "DC_SET_FORCE_SHUTDOWN", ADMINISTRATOR, kNoAlternate, false, 0,
     "handle_set_force_shutdown()", handle_set_force_shutdown},
    {DC_NOP, "DC_NOP", ALLOW, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_READ, "DC_NOP_READ", READ, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_WRITE, "DC_NOP_WRITE", WRITE, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_NEGOTIATOR, "DC_NOP_NEGOTIATOR", NEGOTIATOR, kNoAlternate, false, 0, "handle_nop()",
     handle_nop},
    {DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR", ADMINISTRATOR, kNoAlternate, false, 0,
     "handle_nop()", handle_nop},
    {DC_NOP_OWNER, "DC_NOP_OWNER", OWNER, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_CONFIG, "DC_NOP_CONFIG", CONFIG, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_DAEMON, "DC_NOP_DAEMON", DAEMON, kNoAlternate, false, 0, "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_STARTD, "DC_NOP_ADVERTISE_STARTD", ADVERTISE_STARTD, kNoAlternate, false, 0,
     "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_SCHEDD, "DC_NOP_ADVERTISE_SCHEDD", ADVERTISE_SCHEDD, kNoAlternate, false, 0,
     "handle_nop()", handle_nop},
    {DC_NOP_ADVERTISE_MASTER, "DC_NOP_ADVERTISE_MASTER", ADVERTISE_MASTER, kNoAlternate, false, 0,
     "handle_nop()", handle_nop},
    {DC_FETCH_LOG, "DC_FETCH_LOG", ADMINISTRATOR, kNoAlternate, false, kBody, "handle_fetch_log()",
     handle_fetch_log},
    {DC_PURGE_LOG, "DC_PURGE_LOG", ADMINISTRATOR, kNoAlternate, false, kBody,
     "handle_fetch_log_history_purge()", handle_fetch_log},
    {DC_INVALIDATE_KEY, "DC_INVALIDATE_KEY", ALLOW, kNoAlternate, false, kBody,
     "handle_invalidate_key()", handle_invalidate_key},
    {DC_QUERY_INSTANCE, "DC_QUERY_INSTANCE", ALLOW, kNoAlternate, false, 0,
     "handle_dc_query_instance()", handle_dc_query_instance},
    {DC_TIME_OFFSET, "DC_TIME_OFFSET", DAEMON, kNoAlternate, false, kBody, "time_offset_tirel_stub",
     time_offset_receive_tirel_stub},
    {DC_GET_SESSION_TOKEN, "DC_GET_SESSION_TOKEN", DAEMON, ALLOW, false, kBody,
     "handle_dc_session_token()", handle_dc_session_token},
    {DC_START_TOKEN_REQUEST, "DC_START_TOKEN_REQUEST", DAEMON, ALLOW, false, kBody,
     "handle_dc_start_token_request()", handle_dc_start_token_request},
    {DC_FINISH_TOKEN_REQUEST, "DC_FINISH_TOKEN_REQUEST", DAEMON, ALLOW, false, kBody,
     "handle_dc_finish_token_request()", handle_dc_finish_token_request},
    {DC_LIST_TOKEN_REQUEST, "DC_LIST_TOKEN_REQUEST", DAEMON, ALLOW, true, kBody,
     "handle_dc_list_token_request", handle_dc_list_token_request},
    {DC_APPROVE_TOKEN_REQUEST, "DC_APPROVE_TOKEN_REQUEST", DAEMON, ALLOW, true, kBody,
     "handle_dc_approve_token_request", handle_dc_approve_token_request},
    {DC_AUTO_APPROVE_TOKEN_REQUEST, "DC_AUTO_APPROVE_TOKEN_REQUEST", ADMINISTRATOR, kNoAlternate,
     false, 300, "handle_dc_auto_approve_token_request", handle_dc_auto_approve_token_request},
    {DC_EXCHANGE_SCITOKEN, "DC_EXCHANGE_SCITOKEN", WRITE, ALLOW, true, kBody,
     "handle_dc_exchange_scitoken", handle_dc_exchange_scitoken},
};

}  // namespace

// The spans point into the constant tables above, which last as long as the program, so a caller
// may keep them.
std::span<const StandardSignalRow> standard_signal_rows() { return kSignals; }
std::span<const StandardTimerRow> standard_timer_rows() { return kTimers; }
std::span<const StandardCommandRow> standard_command_rows() { return kCommands; }

// The registration below tests both of these pointers and schedules no timer for a null one.
TimerHandler run_for_timer_handler() { return handle_dc_sigterm_timer; }
TimerHandler cookie_refresh_handler() { return handle_cookie_refresh; }

namespace {

// The administrative handlers reach the daemon main through these; the
// program's shutdown hooks are read when a handler runs.
void install_administration_hooks() {
  // The hooks are one shared object reached by reference. Both register functions fill it with the
  // same values, so they can be called in either order and a repeat changes nothing.
  AdministrationHooks& hooks = administration_hooks();
  hooks.reconfigure = daemon_reconfig;
  hooks.shutdown_fast = [] { dc_main_shutdown_fast(); };
  hooks.shutdown_graceful = [] { dc_main_shutdown_graceful(); };
}

}  // namespace

void register_standard_signals_and_timers(DaemonCore& core) {
  install_administration_hooks();
  for (const StandardSignalRow& row : kSignals) {
    // The two tests are independent: a row with both fields set would be registered twice, a row
    // with neither not at all.
    if (row.handler)
      core.Register_Signal(row.number, row.name, row.handler, row.handler_description);
    if (row.member_handler) {
      core.Register_Signal(row.number, row.name, row.member_handler, row.handler_description,
                           &core);
    }
  }
  DaemonMainState& state = daemon_main_state();
  if (state.runForMinutes != 0) {
    // Widened to 64 bits before the multiplication, so a large number of minutes does not overflow
    // an int. For 90 minutes the deadline is startTime + 5400.
    state.runForDeadline = state.startTime + static_cast<int64_t>(state.runForMinutes) * 60;
    if (TimerHandler handler = run_for_timer_handler()) {
      core.Schedule_Timer(static_cast<unsigned>(state.runForMinutes) * 60, handler,
                          "handle_dc_sigterm");
    }
    dprintf(D_ALWAYS, "Registered Timer for graceful shutdown in %d minutes\n",
            state.runForMinutes);
  } else {
    // 0 stands for no deadline, and clears one left from before.
    state.runForDeadline = 0;
  }
  for (const StandardTimerRow& row : kTimers) {
    if (!row.handler) continue;
    // Both kinds are first due with a delay of 0; only the rows with a period are repeated by the
    // timer itself.
    if (row.period == 0) {
      core.Schedule_Timer(0, row.handler, row.description);
    } else {
      core.Schedule_PeriodicTimer(0, row.period, row.handler, row.description);
    }
  }
  if (TimerHandler handler = cookie_refresh_handler()) {
    const int duration = config_int("SEC_DEFAULT_SESSION_DURATION", 3600);
    // Half the session duration plus one: 3600 gives 1801 seconds. The added second keeps the
    // period above 0 when the duration is 0 or 1, where the half rounds down to 0.
    core.Schedule_PeriodicTimer(0, static_cast<unsigned>(duration / 2 + 1), handler,
                                "handle_cookie_refresh");
  }
}

void register_standard_commands(DaemonCore& core) {
  install_administration_hooks();
  for (const StandardCommandRow& row : kCommands) {
    if (!row.handler) continue;
    // A fresh list for each row, so one command's alternate level does not carry over to the next.
    // DC_GET_SESSION_TOKEN passes a list holding ALLOW, DC_RECONFIG a null pointer. The list ends
    // with this pass of the loop, and the pointer is good no longer than that.
    std::vector<PermissionLevel> alternates;
    if (row.alternate != kNoAlternate)
      alternates.push_back(static_cast<PermissionLevel>(row.alternate));
    core.Register_CommandHandler(row.number, row.name, row.handler, row.handler_description,
                                 row.permission, D_COMMAND, row.force_authentication,
                                 row.payload_wait, alternates.empty() ? nullptr : &alternates);
  }
}

// ---- the standard timers' handlers ------------------------------------------------

void dc_touch_log_file() {
  // The log is touched before the interval is looked up, so the first run, due at once, already
  // marks it.
  dprintf_touch_main_log();
  // At least a second: a zero interval would keep the loop from waiting.
  const int interval = config_int("TOUCH_LOG_INTERVAL", 60, 1, INT_MAX);
  if (DaemonCore* core = DaemonCore::current()) {
    // Arms the next run with the interval just read, so a changed setting takes effect from the
    // next run on. Without a current DaemonCore nothing is scheduled and the chain ends here.
    core->Schedule_Timer(static_cast<unsigned>(interval), dc_touch_log_file, "dc_touch_log_file");
  }
}

void dc_touch_lock_files() {
  // The lock files are touched under PRIV_QUARLO, and the state that set_priv returned is put back
  // straight afterwards; otherwise whatever the daemon runs next would go on under the switched
  // one.
  const priv_state previous = set_priv(PRIV_QUARLO, __FILE__, __LINE__, 1);
  FileLockBase::touchAllLocks();
  set_priv(previous, __FILE__, __LINE__, 1);
  // The default of 28800 seconds is eight hours, and 60 is the lower bound. As with the log, the
  // handler must schedule itself again, because its table row has period 0.
  const int interval = config_int("LOCK_FILE_UPDATE_INTERVAL", 28800, 60, INT_MAX);
  if (DaemonCore* core = DaemonCore::current()) {
    core->Schedule_Timer(static_cast<unsigned>(interval), dc_touch_lock_files,
                         "dc_touch_lock_files");
  }
}

// Needs no scheduling of its own: its table row has a period of 300, so the timer repeats it.
void check_session_cache() { SecMan::purgeExpiredSessions(); }

}  // namespace quarlo
