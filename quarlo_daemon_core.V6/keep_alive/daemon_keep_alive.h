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
// and asks the rest of the daemon through KeepAliveHost.
#pragma once

#include <cstdint>

#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class ChildTable;
class PidEntry;
class Stream;
class TimesliceSchedule;

// What the keep-alive needs of the daemon it runs in; the daemon core
// answers. The timers are the daemon's own, so that a daemon that watches
// them sees every call.
class KeepAliveHost {
 public:
  virtual int parentProcessId() const = 0;
  virtual const char* InfoCommandAddress(int pid) = 0;
  virtual int getpid() const = 0;
  virtual bool wantsUdpCommands() const = 0;
  virtual int Schedule_PeriodicServiceTimer(unsigned delay, unsigned period,
                                            ServiceTimerHandler handler, const char* description,
                                            Service* service) = 0;
  virtual int Schedule_TimesliceServiceTimer(const TimesliceSchedule& schedule,
                                             ServiceTimerHandler handler, const char* description,
                                             Service* service) = 0;
  virtual int Reschedule_Timer(int id, unsigned delay, unsigned period) = 0;
  virtual bool Shutdown_Fast(int pid, bool want_core) = 0;

 protected:
  ~KeepAliveHost() = default;
};

class DaemonKeepAlive : public Service {
 public:
  DaemonKeepAlive(KeepAliveHost& host, ChildTable& children);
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
  int max_hang_time = -1;
  int max_hang_time_raw_ = 3600;
  int child_alive_period_ = -1;
  int send_child_alive_timer_ = -1;
  int scan_for_hung_children_timer_ = -1;
  bool want_send_child_alive_ = true;
};

}  // namespace quarlo
