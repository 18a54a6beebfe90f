// The event loop: one cycle of pump work, signals, timers, one wait, and the
// handlers of the sockets that became ready.
#include <climits>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

int64_t daemon_core_monotonic_ms() { return quarlo_platform::monotonic_nanoseconds() / 1000000; }

namespace {

// Whether a handler of this type wants what the selector found.
bool ready_for(int handler_type, bool readable, bool writable) {
  switch (handler_type) {
    case HANDLE_READ: return readable;
    case HANDLE_WRITE: return writable;
    default: return readable || writable;
  }
}

// Whether fd has input now, without waiting.
bool still_readable(int fd) {
  quarlo_platform::ReadinessItem item;
  item.descriptor = fd;
  item.want_read = true;
  return quarlo_platform::wait_for_readiness(&item, 1, 0, 0) > 0 && item.readable;
}

// Whether the selector found sock readable.
bool readable_in(const Selector& selector, const Sock* sock) {
  return sock && sock->get_file_desc() >= 0 &&
         selector.fd_ready(sock->get_file_desc(), Selector::IO_READ);
}

}  // namespace

void DaemonCore::Driver() {
  if (config_bool("ENABLE_STDOUT_TESTING", false)) testStandardStreams();
  dprintf(D_DAEMONCORE, "DaemonCore: entering the event loop\n");
  while (true) cycle(false, -1);
}

int DaemonCore::runOnce(int timeout_ms) { return cycle(true, timeout_ms < 0 ? 0 : timeout_ms); }

// What one cycle carries from step to step.
struct DaemonCore::CycleState {
  bool bounded = false;
  int64_t max_wait_ms = 0;
  double cycle_start = 0;
  // Each group's time runs from the end of the previous group.
  double group_start = 0;
  int handlers = 0;
  int64_t wait_seconds = 0;
  Selector selector;
  int64_t earliest_deadline = 0;
  int64_t now_ms = 0;
  int64_t accept_resume_ms = 0;
  // A socket holding input it already took is ready whatever its descriptor
  // shows: the wait must not hold it up.
  bool input_taken = false;
  bool pipe_connected = false;
  int pipe_fd = -1;
  bool answered = false;
};

int DaemonCore::cycle(bool bounded, int64_t max_wait_ms) {
  CycleState c;
  c.bounded = bounded;
  c.max_wait_ms = max_wait_ms;
  c.cycle_start = hires_clock_seconds();

  runDueWork(c);
  watchSockets(c);
  watchWakeupPair(c);
  waitForReadiness(c);
  readWakeupPair(c);
  // Pipe ends the watchers found ready; every cycle, so that a ready end
  // never waits for other activity.
  c.handlers += pipes_.runReadyHandlers();
  runReadySockets(c);
  // Socket time: from the end of the wait through the socket handlers.
  dc_stats_.AddGroupTime(dc_stats_.SocketRuntime, c.group_start);
  dc_stats_.AddCycle(hires_clock_seconds() - c.cycle_start);
  return c.handlers;
}

void DaemonCore::runDueWork(CycleState& c) {
  raiseHostSignals();
  const int pumped = runPumpWork();
  c.handlers += pumped;
  signals_.clearRaised();
  c.handlers += signals_.runHandlers();
  c.group_start = dc_stats_.AddGroupTime(dc_stats_.SignalRuntime, c.cycle_start);

  int fired = 0;
  double timer_runtime = 0;
  const int timeout = timers_.Timeout(&fired, &timer_runtime);
  c.handlers += fired;
  dc_stats_.SetValue(dc_stats_.TimersFired, fired + pumped);
  if (fired + pumped > 0) {
    dprintf(D_DAEMONCORE, "Timers fired num=%d runtime=%f\n", fired + pumped, timer_runtime);
  }
  c.group_start = dc_stats_.AddGroupTime(dc_stats_.TimerRuntime, c.group_start);
  c.wait_seconds = signals_.raisedSinceCleared() ? 0 : (timeout == -1 ? INT_MAX : timeout);
}

void DaemonCore::watchSockets(CycleState& c) {
  Selector& selector = c.selector;
  c.now_ms = daemon_core_monotonic_ms();
  for (int i = 0; i < sockets_.count(); ++i) {
    SocketEntry& entry = sockets_.row(i);
    Sock* sock = dynamic_cast<Sock*>(entry.iosock);
    if (!entry.iosock || entry.servicing_tid || entry.remove_asap) continue;
    if (acceptPaused(entry, c.now_ms, c.accept_resume_ms)) continue;
    if (sock && sock->state() == Sock::sock_reverse_connect_pending) continue;
    const int fd = sock ? sock->get_file_desc() : -1;
    if (fd >= 0) {
      if (sock->is_connect_pending()) {
        selector.add_fd(fd, Selector::IO_WRITE);
        selector.add_fd(fd, Selector::IO_EXCEPT);
      } else {
        if (entry.handler_type != HANDLE_WRITE) selector.add_fd(fd, Selector::IO_READ);
        if (entry.handler_type != HANDLE_READ) selector.add_fd(fd, Selector::IO_WRITE);
        if (entry.handler_type != HANDLE_WRITE && sock->has_taken_input()) c.input_taken = true;
      }
    }
    const int64_t due = entry.iosock->due_time();
    if (due != 0 && (c.earliest_deadline == 0 || due < c.earliest_deadline)) {
      c.earliest_deadline = due;
    }
  }
  if (c.earliest_deadline != 0) {
    const int64_t until = c.earliest_deadline - quarlo_platform::wall_clock_seconds() + 1;
    if (until < c.wait_seconds) c.wait_seconds = until < 0 ? 0 : until;
  }
}

void DaemonCore::watchWakeupPair(CycleState& c) {
  c.pipe_connected = async_pipe[0] && async_pipe[0]->state() == Sock::sock_connected;
  if (!c.pipe_connected && !c.bounded) {
    EXCEPT("DaemonCore:: async_pipe has been unexpectedly closed!");
  }
  c.pipe_fd = c.pipe_connected ? async_pipe[0]->get_file_desc() : -1;
  if (c.pipe_connected) c.selector.add_fd(c.pipe_fd, Selector::IO_READ);
}

void DaemonCore::waitForReadiness(CycleState& c) {
  Selector& selector = c.selector;
  // The only place the lock is given up: other threads' handlers (the
  // worker pool's) may run while this one waits.
  leave_pool_lock_for_wait();
  ASSERT(daemonCoreLock.depth() == 1);
  daemonCoreLock.unlock();
  int64_t wait_ms = c.wait_seconds * 1000;
  if (c.bounded && c.max_wait_ms < wait_ms) wait_ms = c.max_wait_ms;
  // A paused command socket takes part again when its pause ends.
  if (c.accept_resume_ms != 0 && c.accept_resume_ms - c.now_ms < wait_ms) {
    wait_ms = c.accept_resume_ms - c.now_ms;
  }
  if (c.input_taken) wait_ms = 0;
  selector.arm_timeout(wait_ms / 1000, (wait_ms % 1000) * 1000);
  const int64_t time_before = quarlo_platform::wall_clock_seconds();
  if (dprintf_category_enabled(D_PERF_TRACE)) {
    dprintf(D_PERF_TRACE, "PERF: entering select. timeout=%d\n", static_cast<int>(c.wait_seconds));
  }
  const double wait_start = hires_clock_seconds();
  selector.run();
  c.group_start = dc_stats_.AddGroupTime(dc_stats_.SelectWaittime, wait_start);
  daemonCoreLock.lock();
  enter_pool_lock_after_wait();
  checkTimeSkip(time_before, c.wait_seconds);

  // A wait cut short by a host signal is no failure: the next cycle sees it.
  if (selector.has_failed()) EXCEPT("select, error # = %d", selector.select_errno());
  c.answered = selector.fds_are_ready() || selector.did_time_out();
}

void DaemonCore::readWakeupPair(CycleState& c) {
  Selector& selector = c.selector;
  // A wait that a host signal cut short has not looked at the pair: the
  // byte the signal's handler sent is still in it, so its flag stays set
  // for the next cycle, which drains both.
  const int old_signal =
      selector.was_signalled() ? async_pipe_signal.load() : async_pipe_signal.exchange(0);
  if (selector.fds_are_ready() && c.pipe_connected &&
      selector.fd_ready(c.pipe_fd, Selector::IO_READ)) {
    dc_stats_.Count(dc_stats_.AsyncPipe);
    if (old_signal == 0) {
      dprintf(D_ALWAYS, "DaemonCore: async_pipe is signalled, but async_pipe_signal is false.\n");
    }
    drainAsyncPipe(c.pipe_fd);
    async_pipe_signal.exchange(0);
  }
  if (dprintf_category_enabled(D_PERF_TRACE)) {
    dprintf(D_PERF_TRACE, "PERF: leaving select\n");
    selector.dump_state();
  }
}

void DaemonCore::runReadySockets(CycleState& c) {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  const bool deadline_passed = c.earliest_deadline != 0 && c.earliest_deadline < now;
  const Selector& selector = c.selector;
  if (!selector.fds_are_ready() &&
      !(selector.did_time_out() && (deadline_passed || c.input_taken))) {
    return;
  }
  // The rows whose outgoing connect ended in this cycle: their handler is
  // due whether or not input has arrived.
  std::vector<bool> connect_ended(static_cast<size_t>(sockets_.count()), false);
  markReadyRows(c, now, connect_ended);
  runMarkedRows(c, now, connect_ended);
}

void DaemonCore::markReadyRows(const CycleState& c, int64_t now, std::vector<bool>& connect_ended) {
  const Selector& selector = c.selector;
  const bool answered = c.answered;
  // Super-user commands first: while one waits, this cycle serves only
  // the two super-user sockets and the other ready ones wait for the next.
  const bool superuser_only =
      selector.fds_are_ready() && (readable_in(selector, command_sockets_.superUserTcp()) ||
                                   readable_in(selector, command_sockets_.superUserUdp()));
  if (superuser_only) {
    static RepeatedLine superuser_line{1000, kPeerLineBurst};
    dprintf_repeated(superuser_line, D_ALWAYS, "Received a superuser command\n");
  }
  for (int i = 0; i < sockets_.count(); ++i) {
    SocketEntry& entry = sockets_.row(i);
    if (!entry.iosock || entry.servicing_tid || entry.remove_asap) continue;
    entry.call_handler = false;
    if (superuser_only && entry.iosock != command_sockets_.superUserTcp() &&
        entry.iosock != command_sockets_.superUserUdp()) {
      continue;
    }
    if (entry.accept_resumes_ms != 0) continue;  // paused, not selected on
    Sock* sock = dynamic_cast<Sock*>(entry.iosock);
    if (sock && sock->state() == Sock::sock_reverse_connect_pending) continue;
    const int64_t due = entry.iosock->due_time();
    const bool timed_out = due != 0 && due < now;
    const int fd = sock ? sock->get_file_desc() : -1;
    const bool readable = (answered && fd >= 0 && selector.fd_ready(fd, Selector::IO_READ)) ||
                          (sock && fd >= 0 && sock->has_taken_input());
    const bool writable = answered && fd >= 0 && selector.fd_ready(fd, Selector::IO_WRITE);
    const bool exceptional = answered && fd >= 0 && selector.fd_ready(fd, Selector::IO_EXCEPT);
    if (sock && sock->is_connect_pending()) {
      if (!writable && !exceptional && !timed_out) continue;
      sock->finish_connect();
      // Still under way: its next attempt comes in a later cycle.
      if (sock->is_connect_pending()) continue;
      sockets_.row(i).call_handler = true;
      connect_ended[static_cast<size_t>(i)] = true;
    } else if (ready_for(entry.handler_type, readable, writable) || timed_out) {
      entry.call_handler = true;
    }
  }
}

void DaemonCore::runMarkedRows(CycleState& c, int64_t now, const std::vector<bool>& connect_ended) {
  bool ran_one = false;
  for (int i = 0; i < sockets_.count(); ++i) {
    SocketEntry& entry = sockets_.row(i);
    if (!entry.iosock || !entry.call_handler) continue;
    entry.call_handler = false;
    dc_stats_.Count(dc_stats_.SockMessages);
    Sock* sock = dynamic_cast<Sock*>(entry.iosock);
    const int64_t due = entry.iosock->due_time();
    const bool timed_out = due != 0 && due < now;
    // An earlier handler may have taken this socket's input.
    const bool connect_just_ended =
        static_cast<size_t>(i) < connect_ended.size() && connect_ended[static_cast<size_t>(i)];
    if (ran_one && entry.handler_type == HANDLE_READ && sock && !sock->is_connect_pending() &&
        !connect_just_ended && !timed_out && !sock->has_taken_input() &&
        !still_readable(sock->get_file_desc())) {
      continue;
    }
    const double handler_start = hires_clock_seconds();
    // The row's description, before the handler can cancel the row (a
    // copy only while statistics are kept).
    const std::string description =
        dc_stats_.isEnabled() && entry.handler_descrip ? entry.handler_descrip : "";
    dispatch_.runSocketHandler(i, true);
    dc_stats_.AddRuntime(description.c_str(), handler_start);
    ran_one = true;
    ++c.handlers;
  }
}

}  // namespace quarlo
