// The keep-alive between parent and child daemons. A daemon with a parent
// sends it DC_CHILDALIVE at a fixed period with its pid and the time within
// which the parent will hear from it again; every daemon records, per child,
// the moment after which the child counts as hung, and a time-sliced scan
// ends children past it. The message also carries the share of time the
// child spent waiting for the lock of its log; a high share is logged and
// mailed to the administrator.
//
// One object per daemon core, set up again at every reconfiguration; all of
// it runs on the main thread. It reads the child records of the child table
// and asks the daemon core above it through KeepAliveHost.
#pragma once

#include <cstdint>

#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class ChildTable;
class CommandSockets;
class Inheritance;
class PidEntry;
class SignalDelivery;
class Stream;
class TimerManager;

// What the keep-alive asks of the daemon core above it; the daemon core
// answers. The rooms below (the child table, the timers, the signal
// delivery, the command sockets, the inheritance) are handed to the
// keep-alive directly.
class KeepAliveHost {
 public:
  virtual const char* InfoCommandAddress(int pid) = 0;
  virtual int getpid() const = 0;

 protected:
  ~KeepAliveHost() = default;
};

class DaemonKeepAlive : public Service {
 public:
  DaemonKeepAlive(KeepAliveHost& host, ChildTable& children, TimerManager& timers,
                  SignalDelivery& delivery, const CommandSockets& command_sockets,
                  const Inheritance& inheritance);
  ~DaemonKeepAlive() override;
  DaemonKeepAlive(const DaemonKeepAlive&) = delete;
  DaemonKeepAlive& operator=(const DaemonKeepAlive&) = delete;

  // Reads the hang time and (re)schedules the send and scan timers.
  void initialize();
  // TRUE when a message was handed over; the first send is blocking and
  // its failure is fatal.
  int SendAliveToParent();
  int ScanForHungChildren();
  bool TerminateHungChild(PidEntry* child);
  // The handler of DC_CHILDALIVE.
  int HandleChildAliveCommand(int command, Stream* stream);

  int maxHangTime() const { return max_hang_time; }
  int sendPeriod() const { return child_alive_period_; }
  int sendTimer() const { return send_child_alive_timer_; }
  int scanTimer() const { return scan_for_hung_children_timer_; }

 private:
  // The timer forms, on the Service member signature.
  void sendAliveTimer() { SendAliveToParent(); }
  void scanTimerHandler() { ScanForHungChildren(); }

  KeepAliveHost& core_;
  ChildTable& children_;
  TimerManager& timers_;
  SignalDelivery& delivery_;
  const CommandSockets& command_sockets_;
  const Inheritance& inheritance_;
  int max_hang_time = -1;
  int max_hang_time_raw_ = 3600;
  int child_alive_period_ = -1;
  int send_child_alive_timer_ = -1;
  int scan_for_hung_children_timer_ = -1;
  bool want_send_child_alive_ = true;
};

}  // namespace quarlo
