// SignalDelivery: a signal to any pid and the process control behind it.
// Delivery raises a signal in this process on the main thread, sends
// DC_RAISESIGNAL to a daemon with a command address (this one's from other
// threads), else maps the signal onto process control: asking a process to
// exit, ending it, stopping and continuing it, and holding a thread of this
// daemon alone. It owns USE_UDP_FOR_DC_SIGNALS; the daemon core holds one
// and forwards Send_Signal and its kin to it. Only the thread holding
// daemonCoreLock calls it.
#pragma once

#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class ChildTable;
class DCSignalMsg;
class ProcFamilyInterface;
class SignalTable;
class Stream;

// What delivery asks of the rooms above it; the daemon core answers. The
// signal and child tables, below, are handed in. Send_Signal turns back
// into this room through the core on purpose: a core that overrides it (a
// test's, counting what a shutdown sends) sees every signal sent.
class SignalDeliveryHost {
 public:
  virtual bool onMainThread() const = 0;
  virtual const char* InfoCommandAddress(int pid) = 0;
  virtual int parentProcessId() const = 0;
  virtual void dropChildSessions(int pid) = 0;
  virtual bool Send_Signal(int pid, int signal_number) = 0;
  // The process-family service; null when none runs.
  virtual ProcFamilyInterface* procFamily() = 0;

 protected:
  ~SignalDeliveryHost() = default;
};

class SignalDelivery {
 public:
  SignalDelivery(SignalDeliveryHost& host, SignalTable& signals, ChildTable& children, int own_pid)
      : host_(host), signals_(signals), children_(children), ownPid_(own_pid) {}
  SignalDelivery(const SignalDelivery&) = delete;
  SignalDelivery& operator=(const SignalDelivery&) = delete;

  // USE_UDP_FOR_DC_SIGNALS.
  void configure();

  // ---- delivery (send_signal.cpp) ----
  // The outcome is the message's status.
  void send(const classy_counted_ptr<DCSignalMsg>& msg, bool nonblocking);
  // Blocking; true when delivered.
  bool send(int pid, int signal_number);
  // Non-blocking; a message no messenger took runs its hooks here.
  void sendAsync(const classy_counted_ptr<DCSignalMsg>& msg);
  // DC_RAISESIGNAL's handler.
  int handleSigCommand(int command, Stream* stream);
  // On the main thread the signal is raised and the next wait becomes a
  // poll; false elsewhere.
  bool sendToSelf(int signal_number);

  // ---- process control (process_control_ops.cpp) ----
  // None acts on the parent daemon, on a pid of 0 or less, or on a thread.
  bool shutdownFast(int pid);
  bool shutdownGraceful(int pid);
  int suspendProcess(int pid);
  int continueProcess(int pid);
  int suspendThread(int tid);
  int continueThread(int tid);
  int killThread(int tid);

 private:
  // Whether pid may be signalled as a process at all.
  bool isSignallableProcess(int pid) const;

  SignalDeliveryHost& host_;
  SignalTable& signals_;
  ChildTable& children_;
  int ownPid_;
  bool useUdp_ = false;
};

}  // namespace quarlo
