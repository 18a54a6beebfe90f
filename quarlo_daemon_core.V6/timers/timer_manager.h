// TimerManager: every timer of the process in one list sorted by due time.
//
// The event loop calls Timeout once per cycle: it fires the timers due at
// the call's fixed `now` and answers how long the loop may wait. Timers run
// a plain function or a member function of a Service, once, periodically
// (the period restarts when the handler returns) or on a time-slice
// schedule. Handlers may cancel or reset any timer, their own included.
//
// "Never" is TIME_T_NEVER, a due time past any clock; a delay of
// TIMER_NEVER (4294967295) gives it. Timeout answers at most 2147483647
// seconds, so no delay makes the loop's wait negative. Dumps print a
// never-due time as 2147483647.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_daemon_core.V6/timers/timer_id_index.h"
#include "quarlo_utils/time/timeslice.h"

namespace quarlo {

constexpr unsigned TIMER_NEVER = 0xffffffffu;
constexpr int64_t TIME_T_NEVER = INT64_MAX;

struct Timer {
  int64_t when = 0;
  int64_t period_started = 0;
  unsigned period = 0;
  int id = 0;
  TimerHandler handler = nullptr;
  ServiceTimerHandler handlercpp = nullptr;
  Service* service = nullptr;
  Timer* next = nullptr;
  // The timer before this one in the list, null for the first: a cancel or
  // a reset unlinks without walking the list.
  Timer* previous = nullptr;
  char* event_descrip = nullptr;
  void* data_ptr = nullptr;
  TimesliceSchedule* timeslice = nullptr;
  TimerRelease release = nullptr;
  ServiceTimerRelease releasecpp = nullptr;
  // The Timeout call this timer was due at the start of, until it fires
  // there; 0 for none.
  uint64_t due_in_round = 0;
};

class DaemonCoreStats;

// What the timers ask of the daemon core that drives them: the privilege
// check after a handler, and the loop's wake-up when a new first timer
// shortens its wait. The daemon core answers it.
class TimerHost {
 public:
  virtual void checkHandlerPrivState() = 0;
  virtual bool wakeLoopForTimer() = 0;

 protected:
  ~TimerHost() = default;
};

class TimerManager {
 public:
  // The process's timer manager, made on first use.
  static TimerManager& Instance();
  // The daemon core that drives the timers, with the statistics each timer
  // is counted in, from its construction until its destruction: a later
  // core takes the place of an earlier one, and detaching a core that is
  // no longer attached changes nothing. Without one (a tool), timers run
  // uncounted and unchecked.
  void attachHost(TimerHost& driver, DaemonCoreStats& stats);
  void detachHost(const TimerHost& driver);

  int NewTimer(Service* service, unsigned delay, TimerHandler handler,
               ServiceTimerHandler handlercpp, TimerRelease release, ServiceTimerRelease releasecpp,
               const char* description, unsigned period, const TimesliceSchedule* schedule);
  int NewTimer(unsigned delay, TimerHandler handler, const char* description, unsigned period);
  int NewTimer(unsigned delay, TimerHandler handler, TimerRelease release, const char* description,
               unsigned period);
  int NewTimer(Service* service, unsigned delay, ServiceTimerHandler handlercpp,
               const char* description, unsigned period);
  int NewTimer(const TimesliceSchedule& schedule, TimerHandler handler, const char* description);
  int NewTimer(Service* service, const TimesliceSchedule& schedule, ServiceTimerHandler handlercpp,
               const char* description);

  int CancelTimer(int id);
  int ResetTimer(int id, unsigned delay, unsigned period, bool recompute_when = false,
                 const TimesliceSchedule* schedule = nullptr);
  int ResetPeriod(int id, unsigned period) { return ResetTimer(id, 0, period, true, nullptr); }
  bool ResetSchedule(int id, const TimesliceSchedule& schedule) {
    return ResetTimer(id, 0, 0, false, &schedule) == 0;
  }
  Timer* GetTimer(int id, Timer** previous = nullptr);
  int64_t NextRunTime(int id);
  bool GetTimerSchedule(int id, TimesliceSchedule& out);

  // Fires the due timers; seconds until the next one (0 when due, at most
  // 2147483647) or -1 when there is none.
  int Timeout(int* fired = nullptr, double* runtime = nullptr);
  // A loop serving only timers.
  [[noreturn]] void Start();
  void CancelAllTimers();
  void Reconfigure();
  void LogTimers(uint32_t flags, const char* indent = nullptr);
  int timerCount() const;
  // The first timer due; the list follows Timer::next (for dumps and
  // tests that read the list).
  const Timer* firstTimer() const { return timer_list; }

 private:
  // The steps of Timeout for the timer in_timeout: its run, then its place
  // in the list.
  void runDueTimer(double* runtime);
  void rescheduleAfterRun();
  TimerManager();
  // Links timer in by its due time and files it under that time and its
  // id; a timer's due time changes only while it is unlinked.
  void InsertSorted(Timer* timer);
  void RemoveTimer(Timer* timer, Timer* previous);
  void DestroyTimer(Timer* timer);
  // GetTimer for a cancel or a reset, logging an empty list or an unknown id.
  Timer* findForChange(int id, const char* empty_list_message, Timer** previous);
  // The wait until timer is due as Timeout answers it.
  static int secondsUntil(const Timer* timer, int64_t now);

  TimerHost* host = nullptr;
  DaemonCoreStats* host_stats = nullptr;
  Timer* timer_list = nullptr;
  Timer* list_tail = nullptr;
  // Each due time in the list and the last timer due then: insertion finds
  // its place without walking the list.
  std::map<int64_t, Timer*> last_due_at;
  // Every timer in the list by its id; a timer unlinked (its own handler
  // cancelled it) is no longer found.
  TimerIdIndex listed_by_id;
  // The blocks of destroyed timers, for the next ones: timers come and go
  // by the thousand, and a timer is too large for the allocator's fast
  // lists. Never more than the most timers listed at once.
  std::vector<void*> spare_timers;
  uint64_t timeout_round = 0;
  int timer_ids = 0;
  Timer* in_timeout = nullptr;
  bool did_reset = false;
  bool did_cancel = false;
  int max_timer_events_per_cycle = INT32_MAX;
};

}  // namespace quarlo
