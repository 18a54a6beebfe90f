// The daemon core's timer operations: each forwards to the TimerManager.
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"

namespace quarlo {

// Registers, changes and cancels the daemon core's timers by handing each call to timers_, the
// manager whose Timeout() runs once per loop cycle in runDueWork. What Timeout() returns also
// bounds that cycle's socket wait, so a timer set by a handler counts from the next cycle's
// Timeout() call. Nothing is checked or logged here: the manager's result goes back unchanged, and
// the caller must look at it. The plain one-shot forms pass a period of 0.
int DaemonCore::Schedule_Timer(unsigned delay, TimerHandler handler, const char* description) {
  return timers_.NewTimer(delay, handler, description, 0);
}

// The period comes second here but last in NewTimer; both numbers are unsigned, so swapping them
// would compile silently.
int DaemonCore::Schedule_PeriodicTimer(unsigned delay, unsigned period, TimerHandler handler,
                                       const char* description) {
  return timers_.NewTimer(delay, handler, description, period);
}

int DaemonCore::Schedule_TimerWithRelease(unsigned delay, TimerHandler handler,
                                          TimerRelease release, const char* description) {
  return timers_.NewTimer(delay, handler, release, description, 0);
}

// The service moves from last place to first, which selects the NewTimer overload for service
// handlers.
int DaemonCore::Schedule_ServiceTimer(unsigned delay, ServiceTimerHandler handler,
                                      const char* description, Service* service) {
  return timers_.NewTimer(service, delay, handler, description, 0);
}

int DaemonCore::Schedule_PeriodicServiceTimer(unsigned delay, unsigned period,
                                              ServiceTimerHandler handler, const char* description,
                                              Service* service) {
  return timers_.NewTimer(service, delay, handler, description, period);
}

// No delay or period is passed: the schedule object alone carries the timing.
int DaemonCore::Schedule_TimesliceTimer(const TimesliceSchedule& schedule, TimerHandler handler,
                                        const char* description) {
  return timers_.NewTimer(schedule, handler, description);
}

int DaemonCore::Schedule_TimesliceServiceTimer(const TimesliceSchedule& schedule,
                                               ServiceTimerHandler handler, const char* description,
                                               Service* service) {
  return timers_.NewTimer(service, schedule, handler, description);
}

int DaemonCore::Reschedule_Timer(int id, unsigned delay, unsigned period) {
  return timers_.ResetTimer(id, delay, period, false, nullptr);
}

// Takes no delay, unlike Reschedule_Timer, which hands over both values.
int DaemonCore::Reschedule_TimerPeriod(int id, unsigned period) {
  return timers_.ResetPeriod(id, period);
}

bool DaemonCore::Reset_TimerSchedule(int id, const TimesliceSchedule& schedule) {
  return timers_.ResetSchedule(id, schedule);
}

int DaemonCore::Unschedule_Timer(int id) { return timers_.CancelTimer(id); }

bool DaemonCore::Get_TimerSchedule(int id, TimesliceSchedule& out) {
  return timers_.GetTimerSchedule(id, out);
}

}  // namespace quarlo
