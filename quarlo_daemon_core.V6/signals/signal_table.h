// SignalTable: the daemon core's own signals, by number, with their handlers.
//
// Raising a signal only marks its row pending; the loop runs the handlers
// of pending rows that are not blocked at the top of its next cycle, and a
// raise (or an unblock that finds the signal pending) turns the loop's next
// wait into a poll. SIGKILL, SIGCONT and SIGSTOP cannot be registered; a
// SIGCHLD registration replaces the one before. A cancelled row is reused
// before the table counts as full. Only the thread holding daemonCoreLock
// touches the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_slot.h"

namespace quarlo {

class DaemonCoreStats;
class HandlerTableHost;

class SignalTable {
 public:
  SignalTable(HandlerTableHost& core, DaemonCoreStats& stats);
  SignalTable(const SignalTable&) = delete;
  SignalTable& operator=(const SignalTable&) = delete;

  // At most this many rows; 0 takes the default, 99.
  void setCapacity(int signal_size);
  // The signal number, or -1 without a handler.
  int registerSignal(int signal_number, const char* signal_description, SignalHandler handler,
                     SignalHandlercpp handlercpp, const char* handler_description, Service* service,
                     bool is_cpp);
  // 1 when cancelled, 0 for a signal with no handler.
  int cancel(int signal_number);
  // SIG_OP_RAISE, SIG_OP_BLOCK or SIG_OP_UNBLOCK; 0 for an unregistered
  // signal or an unknown operation.
  int handle(int operation, int signal_number);
  // Runs the handlers of the pending, unblocked rows; how many ran.
  int runHandlers();
  int count() const { return n_sig_; }
  void log(uint32_t flags, const char* indent) const;
  // Frees every row's descriptions (the core's destruction).
  void release();

  // A signal was raised since the loop last looked: its next wait polls.
  void markRaised() { sentSignal = 1; }
  void clearRaised() { sentSignal = 0; }
  bool raisedSinceCleared() const { return sentSignal != 0; }

 private:
  struct SignalEntry : HandlerSlot<SignalHandler, SignalHandlercpp> {
    int num = 0;
    bool is_blocked = false;
    bool is_pending = false;
  };

  HandlerTableHost& core_;
  DaemonCoreStats& stats_;
  std::vector<SignalEntry> sig_table_;
  int n_sig_ = 0;
  int max_sig_ = 0;
  std::atomic<int> sentSignal{0};
};

}  // namespace quarlo
