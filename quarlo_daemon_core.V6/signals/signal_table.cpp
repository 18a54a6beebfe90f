// The daemon core's own signals: a table of numbers and handlers, raised in
// the process and delivered by the loop in its next cycle.
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/signals/signal_table.h"

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_daemon_core.V6/registration/table_dumps.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/threads/threads.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// The vector's size is only room set aside; n_sig_ counts the rows in use and starts at 0. Loops
// over registered signals stop at n_sig_, not at the size.
SignalTable::SignalTable(HandlerTableHost& core, DaemonCoreStats& stats)
    : core_(core), stats_(stats) {
  sig_table_.resize(10);
}

// Must come before the first registerSignal: max_sig_ starts at 0, and with no rows yet the check
// 0 >= 0 there would already stop the daemon.
void SignalTable::setCapacity(int signal_size) { max_sig_ = signal_size ? signal_size : 99; }

// Walks the whole vector, rows past n_sig_ included. The pointers are nulled after freeing, so a
// second call frees only nulls, which does nothing.
void SignalTable::release() {
  for (SignalEntry& entry : sig_table_) {
    forget_handler_data_slot(&entry.data_ptr);
    std::free(entry.descrip);
    std::free(entry.handler_descrip);
    entry.descrip = nullptr;
    entry.handler_descrip = nullptr;
  }
}

// Looks for a duplicate and a free row in one pass, then fills that row or a new one at the end. A
// missing handler is the one mistake reported by a return value; the others stop the daemon
// through EXCEPT.
int SignalTable::registerSignal(int signal_number, const char* signal_description,
                                SignalHandler handler, SignalHandlercpp handlercpp,
                                const char* handler_description, Service* service, bool is_cpp) {
  if (!handler && !handlercpp) {
    dprintf(D_DAEMONCORE, "Can't register NULL signal handler\n");
    return -1;
  }
  // Makes the run-time probe under the handler's description, the name runHandlers later adds its
  // time to.
  stats_.New("Signal", handler_description ? handler_description : "<NULL>",
             DC_HANDLER_PROBE_FLAGS);
  if (signal_number == DC_SIGKILL || signal_number == DC_SIGCONT || signal_number == DC_SIGSTOP) {
    EXCEPT("Trying to Register_Signal for sig %d which cannot be caught!", signal_number);
  }
  // Drops the earlier handler first, or the duplicate check below would stop the daemon. With none
  // registered, cancel only logs and returns 0.
  if (signal_number == DC_SIGCHLD) cancel(signal_number);

  // A slot freed by Cancel_Signal is reused before the table counts as full.
  int free_slot = -1;
  // Goes on after finding a free row, since the same signal may be registered further down. With
  // several free rows the last one wins.
  for (int i = 0; i < n_sig_; ++i) {
    const SignalEntry& entry = sig_table_[i];
    if (entry.num == signal_number && (entry.handler || entry.handlercpp)) {
      EXCEPT("DaemonCore: Same signal registered twice");
    }
    if (!entry.handler && !entry.handlercpp) free_slot = i;
  }
  if (free_slot < 0 && n_sig_ >= max_sig_) {
    EXCEPT("# of signal handlers exceeded specified maximum");
  }
  // A new row takes the old count as its index: with 10 rows in use, i is 10 and n_sig_ becomes
  // 11.
  const int i = free_slot >= 0 ? free_slot : n_sig_++;
  // Growing the vector may move every row, so the reference below is taken only afterwards.
  if (static_cast<int>(sig_table_.size()) <= i) sig_table_.resize(i + 1);
  SignalEntry& entry = sig_table_[i];
  entry.num = signal_number;
  entry.fill(handler, handlercpp, is_cpp, service, signal_description, handler_description);
  // cancel leaves is_blocked as it was, so a reused row could otherwise start out blocked.
  entry.is_blocked = false;
  entry.is_pending = false;
  lastRegisteredData = &entry.data_ptr;
  log(D_DAEMONCORE | D_VERBOSE, nullptr);
  return signal_number;
}

// Empties the row in place instead of erasing it, so the other rows keep their indexes, which
// runHandlers relies on while a handler cancels signals.
int SignalTable::cancel(int signal_number) {
  int found = -1;
  for (int i = 0; i < n_sig_ && found < 0; ++i) {
    const SignalEntry& entry = sig_table_[i];
    if (entry.num == signal_number && (entry.handler || entry.handlercpp)) found = i;
  }
  if (found < 0) {
    dprintf(D_DAEMONCORE, "Cancel_Signal: signal %d not found\n", signal_number);
    return 0;
  }
  SignalEntry& entry = sig_table_[found];
  entry.num = 0;
  entry.handler = nullptr;
  entry.handlercpp = nullptr;
  entry.is_pending = false;
  std::free(entry.handler_descrip);
  entry.handler_descrip = nullptr;
  forget_handler_data_slot(&entry.data_ptr);
  dprintf(D_DAEMONCORE, "Cancel_Signal: cancelled signal %d <%s>\n", signal_number,
          entry.descrip ? entry.descrip : "");
  // Freed only now because the log line above still prints it.
  std::free(entry.descrip);
  entry.descrip = nullptr;
  // Trims free rows off the end. With rows 0 to 4 in use except 3, cancelling 4 brings n_sig_ from
  // 5 to 3; a gap in the middle stays for registerSignal to reuse.
  while (n_sig_ > 0 && !sig_table_[n_sig_ - 1].handler && !sig_table_[n_sig_ - 1].handlercpp)
    --n_sig_;
  log(D_DAEMONCORE | D_VERBOSE, nullptr);
  return 1;
}

// Changes only the row's flags and never calls a handler, so it may be used from within one.
int SignalTable::handle(int operation, int signal_number) {
  SignalEntry* entry = nullptr;
  for (int i = 0; i < n_sig_ && !entry; ++i) {
    if (sig_table_[i].num == signal_number && (sig_table_[i].handler || sig_table_[i].handlercpp)) {
      entry = &sig_table_[i];
    }
  }
  if (!entry) {
    dprintf(D_ALWAYS, "DaemonCore: received request for unregistered Signal %d !\n", signal_number);
    return 0;
  }
  switch (operation) {
    case SIG_OP_RAISE:
      dprintf(D_DAEMONCORE, "DaemonCore: received Signal %d (%s), raising event %s\n",
              signal_number, entry->descrip, entry->handler_descrip);
      // A flag, not a count: three raises before the next runHandlers give one call. A blocked row
      // is marked too and keeps the signal until it is unblocked.
      entry->is_pending = true;
      break;
    case SIG_OP_BLOCK: entry->is_blocked = true; break;
    case SIG_OP_UNBLOCK:
      entry->is_blocked = false;
      // The signal held back while blocked can run now, so the loop must not sleep first. A raise
      // sets no such mark here; SignalDelivery's send and sendToSelf call markRaised after it.
      if (entry->is_pending) sentSignal = 1;
      break;
    default: dprintf(D_DAEMONCORE, "DaemonCore: HandleSig(): unrecognized command\n"); return 0;
  }
  return 1;
}

int SignalTable::runHandlers() {
  int ran = 0;
  // n_sig_ is read afresh on each step, as handlers may add or remove rows. A signal that a
  // handler raises for a later row runs in this same pass; one for an earlier row waits for the
  // next call.
  for (int i = 0; i < n_sig_; ++i) {
    SignalEntry& entry = sig_table_[i];
    if ((!entry.handler && !entry.handlercpp) || !entry.is_pending || entry.is_blocked) continue;
    // Cleared before the call, so that a handler raising its own signal again is run once more on
    // the next call.
    entry.is_pending = false;
    currentHandlerData = &entry.data_ptr;
    DaemonCoreStats& dc_stats = stats_;
    dc_stats.Count(dc_stats.Signals);
    dprintf(D_DAEMONCORE, "Calling Handler <%s> for Signal %d <%s>\n", entry.handler_descrip,
            entry.num, entry.descrip);
    const double started = hires_clock_seconds();
    // The handler may cancel its own signal or register others; read what
    // is needed afterwards from the table again.
    const int number = entry.num;
    if (entry.is_cpp) {
      (entry.service->*(entry.handlercpp))(number);
    } else {
      entry.handler(number);
    }
    currentHandlerData = nullptr;
    core_.checkHandlerPrivState();
    // Goes through the index because a registration inside the handler may have resized the vector
    // and left entry dangling.
    dc_stats.AddRuntime(sig_table_[i].handler_descrip, started);
    ++ran;
  }
  return ran;
}

// A free row yields an empty string in place of a line of text.
void SignalTable::log(uint32_t flags, const char* indent) const {
  log_handler_table(
      flags, indent, "Signals Registered", "~~~~~~~~~~~~~~~~~~", n_sig_, [this](int i) {
        const SignalEntry& row = sig_table_[i];
        if (!row.handler && !row.handlercpp) return std::string();
        return table_row_text("%d: %s %s, Blocked:%d Pending:%d", row.num,
                              text_or_null(row.descrip), text_or_null(row.handler_descrip),
                              static_cast<int>(row.is_blocked), static_cast<int>(row.is_pending));
      });
}

}  // namespace quarlo
