/*
 * Keeps timers in a doubly linked list ordered by due time and fires the due ones from its front.
 * Two indexes go with the list: last_due_at gives the last timer filed under each due time, and
 * listed_by_id finds a timer by id. InsertSorted() and RemoveTimer() update all three together, so
 * a listed timer's due time may change only between the two calls. While a handler runs,
 * in_timeout names its timer, and did_cancel and did_reset carry what the handler did to it over
 * to rescheduleAfterRun().
 */
#include "quarlo_daemon_core.V6/timers/timer_manager.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

TimerManager* the_instance = nullptr;

// A timer's block: the timer, then room for a description of up to
// kInlineDescription bytes with its terminator, as most are.
constexpr size_t kInlineDescription = 48;
// One size for all blocks, so that any spare block fits any new timer.
constexpr size_t kTimerBlock = sizeof(Timer) + kInlineDescription;

int64_t now_seconds() { return quarlo_platform::wall_clock_seconds(); }
double timer_clock_seconds() { return quarlo_platform::monotonic_nanoseconds() / 1e9; }

// Due times as dumps and log lines show them: never is the largest 32-bit
// second.
long printable_when(int64_t when) {
  return when == TIME_T_NEVER ? INT32_MAX : static_cast<long>(when);
}

}  // namespace

TimerManager& TimerManager::Instance() {
  // Assigned only after the constructor returns, so the constructor's own check still sees null
  // here and stops any later construction.
  if (!the_instance) the_instance = new TimerManager();
  return *the_instance;
}

void TimerManager::attachHost(TimerHost& driver, DaemonCoreStats& stats) {
  host = &driver;
  host_stats = &stats;
}

void TimerManager::detachHost(const TimerHost& driver) {
  // A driver that has already been replaced cannot detach its successor.
  if (host != &driver) return;
  host = nullptr;
  host_stats = nullptr;
}

TimerManager::TimerManager() {
  if (the_instance) EXCEPT("TimerManager object exists!");
}

// The other forms end here. Returns the new id, or -1 when memory for the block or a long
// description runs out. A null description becomes "<NULL>". The schedule is copied, so the caller
// keeps its own, and its first delay replaces the delay argument.
int TimerManager::NewTimer(Service* service, unsigned delay, TimerHandler handler,
                           ServiceTimerHandler handlercpp, TimerRelease release,
                           ServiceTimerRelease releasecpp, const char* description, unsigned period,
                           const TimesliceSchedule* schedule) {
  dprintf(D_DAEMONCORE, "in DaemonCore NewTimer()\n");
  if (!description) description = "<NULL>";
  // A short description lives in the timer's own block; a long one is copied
  // apart.
  const size_t description_size = std::strlen(description) + 1;
  char* long_description = nullptr;
  // The size includes the terminator: 47 characters make 48 bytes and fit in the block, 48
  // characters make 49 and are copied apart.
  if (description_size > kInlineDescription) {
    long_description = strdup(description);
    if (!long_description) {
      dprintf(D_ALWAYS, "DaemonCore: Unable to allocate new timer\n");
      return -1;
    }
  }
  void* block = nullptr;
  if (spare_timers.empty()) {
    block = ::operator new(kTimerBlock, std::nothrow);
  } else {
    block = spare_timers.back();
    spare_timers.pop_back();
  }
  if (!block) {
    std::free(long_description);
    dprintf(D_ALWAYS, "DaemonCore: Unable to allocate new timer\n");
    return -1;
  }
  // A spare block is raw memory, its old timer already destroyed, so a fresh Timer is constructed
  // in it.
  Timer* timer = new (block) Timer;
  if (long_description) {
    timer->event_descrip = long_description;
  } else {
    timer->event_descrip = static_cast<char*>(block) + sizeof(Timer);
    std::memcpy(timer->event_descrip, description, description_size);
  }
  // The probe is named by the description, the name runDueTimer() later passes to AddRuntime().
  // Timers with equal descriptions therefore share one probe.
  if (host_stats) host_stats->New("Timer", description, DC_HANDLER_PROBE_FLAGS);
  timer->handler = handler;
  timer->handlercpp = handlercpp;
  timer->release = release;
  timer->releasecpp = releasecpp;
  timer->period = period;
  timer->service = service;
  if (schedule) {
    timer->timeslice = new TimesliceSchedule(*schedule);
    delay = static_cast<unsigned>(timer->timeslice->secondsUntilNextRun());
  }
  const int64_t now = now_seconds();
  timer->period_started = now;
  timer->when = delay == TIMER_NEVER ? TIME_T_NEVER : now + delay;
  timer->id = timer_ids++;
  InsertSorted(timer);
  LogTimers(D_DAEMONCORE | D_VERBOSE);
  // The address lies inside the timer's block, so DestroyTimer() hands it to
  // forget_handler_data_slot before the block can be reused.
  lastRegisteredData = &timer->data_ptr;
  dprintf(D_DAEMONCORE, "leaving DaemonCore NewTimer, id=%d\n", timer->id);
  return timer->id;
}

int TimerManager::NewTimer(unsigned delay, TimerHandler handler, const char* description,
                           unsigned period) {
  return NewTimer(nullptr, delay, handler, nullptr, nullptr, nullptr, description, period, nullptr);
}

int TimerManager::NewTimer(unsigned delay, TimerHandler handler, TimerRelease release,
                           const char* description, unsigned period) {
  return NewTimer(nullptr, delay, handler, nullptr, release, nullptr, description, period, nullptr);
}

int TimerManager::NewTimer(Service* service, unsigned delay, ServiceTimerHandler handlercpp,
                           const char* description, unsigned period) {
  // A member handler needs an object to be called on, so the timer is refused here rather than
  // failing when it fires.
  if (!service) {
    dprintf(D_DAEMONCORE, "DaemonCore NewTimer() called with c++ pointer & NULL Service*\n");
    return -1;
  }
  return NewTimer(service, delay, nullptr, handlercpp, nullptr, nullptr, description, period,
                  nullptr);
}

int TimerManager::NewTimer(const TimesliceSchedule& schedule, TimerHandler handler,
                           const char* description) {
  // The zero delay is a placeholder that the schedule overrides. The zero period does not make it
  // a one-shot timer, because rescheduleAfterRun() also relists any timer with a timeslice.
  return NewTimer(nullptr, 0, handler, nullptr, nullptr, nullptr, description, 0, &schedule);
}

int TimerManager::NewTimer(Service* service, const TimesliceSchedule& schedule,
                           ServiceTimerHandler handlercpp, const char* description) {
  return NewTimer(service, 0, nullptr, handlercpp, nullptr, nullptr, description, 0, &schedule);
}

// Looks up a timer that is about to be unlinked and fetches its list neighbour for RemoveTimer().
// An empty list is logged only as debugging output, an unknown id at D_ALWAYS.
Timer* TimerManager::findForChange(int id, const char* empty_list_message, Timer** previous) {
  if (!timer_list) {
    dprintf(D_DAEMONCORE, "%s", empty_list_message);
    return nullptr;
  }
  Timer* timer = GetTimer(id, previous);
  if (!timer) dprintf(D_ALWAYS, "Timer %d not found\n", id);
  return timer;
}

int TimerManager::CancelTimer(int id) {
  dprintf(D_DAEMONCORE, "In cancel_timer(), id=%d\n", id);
  Timer* previous = nullptr;
  Timer* timer = findForChange(id, "Removing Timer from empty list!\n", &previous);
  if (!timer) return -1;
  RemoveTimer(timer, previous);
  // A handler cancelling its own timer only unlinks it: runDueTimer() still reads the description
  // and timeslice after the handler returns. rescheduleAfterRun() destroys it then.
  if (timer == in_timeout) {
    did_cancel = true;
  } else {
    DestroyTimer(timer);
  }
  return 0;
}

// Files a timer again under a new due time, chosen in one of three ways: from a new schedule, from
// the start of the current period when recompute_when is set, or from now plus delay. Returns -1
// for an unknown id. A timeslice timer given no schedule stays as it is, and the call returns 0.
int TimerManager::ResetTimer(int id, unsigned delay, unsigned period, bool recompute_when,
                             const TimesliceSchedule* schedule) {
  dprintf(D_DAEMONCORE, "In reset_timer(), id=%d, time=%d, period=%d\n", id,
          static_cast<int>(delay), static_cast<int>(period));
  Timer* previous = nullptr;
  Timer* timer = findForChange(id, "Reseting Timer from empty list!\n", &previous);
  if (!timer) return -1;
  if (!schedule && timer->timeslice) {
    dprintf(D_DAEMONCORE, "Timer %d with timeslice can't be reset\n", id);
    return 0;
  }
  // Unlinked under the due time it was filed with, filed again below.
  RemoveTimer(timer, previous);
  const int64_t now = now_seconds();
  if (schedule) {
    if (timer->timeslice) {
      *timer->timeslice = *schedule;
    } else {
      timer->timeslice = new TimesliceSchedule(*schedule);
    }
    timer->when = timer->timeslice->getNextStartTime();
  } else if (recompute_when) {
    const int64_t old_when = timer->when;
    // Counts the new period from the old start. With a start of 100 and a new period of 20, a call
    // at 110 makes the timer due at 120; a call at 130 also gives 120, so it is due at once.
    timer->when = timer->period_started + period;
    const int64_t ahead = timer->when - now;
    // The wait can exceed the period only if the clock now stands before period_started. With a
    // start of 100, period 20 and a clock at 50, the wait would be 70, so the period restarts and
    // the timer is due at 70.
    if (ahead > static_cast<int64_t>(period)) {
      dprintf(D_ALWAYS,
              "ResetTimer() tried to set next call to %d (%s) %ds into the future, which is "
              "larger than the new period %d.\n",
              id, timer->event_descrip, static_cast<int>(ahead), static_cast<int>(period));
      timer->period_started = now;
      timer->when = now + period;
    }
    dprintf(D_FULLDEBUG,
            "Changing period of timer %d (%s) from %u to %u (added %ds to time of next scheduled "
            "call)\n",
            id, timer->event_descrip, timer->period, period,
            static_cast<int>(timer->when - old_when));
  } else {
    timer->period_started = now;
    timer->when = delay == TIMER_NEVER ? TIME_T_NEVER : now + delay;
  }
  timer->period = period;
  InsertSorted(timer);
  // Tells rescheduleAfterRun() to keep the time set here instead of working out the next one.
  if (timer == in_timeout) did_reset = true;
  return 0;
}

Timer* TimerManager::GetTimer(int id, Timer** previous) {
  Timer* listed = listed_by_id.find(id);
  // Written only when the id is listed; otherwise the caller's value stays.
  if (listed && previous) *previous = listed->previous;
  return listed;
}

int64_t TimerManager::NextRunTime(int id) {
  Timer* timer = GetTimer(id);
  // 0 stands for an id that is not listed.
  return timer ? timer->when : 0;
}

bool TimerManager::GetTimerSchedule(int id, TimesliceSchedule& out) {
  Timer* timer = GetTimer(id);
  if (!timer || !timer->timeslice) return false;
  out = *timer->timeslice;
  return true;
}

// Overdue timers give 0, and never or anything beyond the int range gives INT32_MAX.
int TimerManager::secondsUntil(const Timer* timer, int64_t now) {
  if (timer->when == TIME_T_NEVER || timer->when - now > INT32_MAX) return INT32_MAX;
  return timer->when <= now ? 0 : static_cast<int>(timer->when - now);
}

// Fires due timers and returns the seconds until the next one, or -1 when none is left. A call
// made from inside a handler fires nothing and only reports the wait. *fired is set afresh, but
// *runtime is added to, so the caller must initialise it.
int TimerManager::Timeout(int* fired, double* runtime) {
  if (fired) *fired = 0;
  if (in_timeout) {
    dprintf(D_DAEMONCORE, "DaemonCore Timeout() called and in_timeout is non-NULL\n");
    return timer_list ? secondsUntil(timer_list, now_seconds()) : 0;
  }
  dprintf(D_DAEMONCORE, "In DaemonCore Timeout()\n");
  if (!timer_list) dprintf(D_DAEMONCORE, "Empty timer list, nothing to do\n");
  // Read once for the whole call: a timer that comes due while handlers run waits for the next
  // call.
  const int64_t now = now_seconds();
  LogTimers(D_DAEMONCORE | D_VERBOSE);

  // Without a limit, only what was due when the call began fires: a handler
  // that adds a zero-delay timer cannot keep the call going for ever. The
  // timers due at the start carry this call's round until they fire.
  const bool limited = max_timer_events_per_cycle != INT32_MAX;
  const uint64_t round = ++timeout_round;
  if (!limited) {
    for (Timer* timer = timer_list; timer && timer->when <= now; timer = timer->next) {
      timer->due_in_round = round;
    }
  }

  int ran = 0;
  bool empty = false;
  while (true) {
    if (!timer_list) {
      empty = true;
      break;
    }
    // With a limit set, due timers beyond it stay at the front of the list, and the wait returned
    // below is then 0.
    if (timer_list->when > now || ran >= max_timer_events_per_cycle) break;
    in_timeout = timer_list;
    if (!limited) {
      // Suppose A is due at 90 and B at 100, the clock shows 100, and A's handler adds C with no
      // delay in that same second. C is listed behind B without this round's mark, so B runs, C is
      // passed over, and the call ends with a wait of 0.
      while (in_timeout && in_timeout->due_in_round != round) {
        dprintf(D_DAEMONCORE, "Timer %d not fired (SKIPPED) cause added\n", in_timeout->id);
        in_timeout = in_timeout->next;
        if (in_timeout && in_timeout->when > now) in_timeout = nullptr;
      }
      if (!in_timeout) break;
      // Cleared before the handler runs, so a timer that is relisted already due is not fired
      // twice in one round.
      in_timeout->due_in_round = 0;
    }
    ++ran;
    runDueTimer(runtime);
    rescheduleAfterRun();
    in_timeout = nullptr;
  }

  // Reads the clock again, so the time the handlers took is taken off the wait.
  const int result = empty || !timer_list ? -1 : secondsUntil(timer_list, now_seconds());
  dprintf(D_DAEMONCORE, "DaemonCore Timeout() Complete, returning %d \n", result);
  if (fired) *fired = ran;
  in_timeout = nullptr;
  return result;
}

// Runs in_timeout's handler, with its log lines, statistics and the
// privilege check after it.
void TimerManager::runDueTimer(double* runtime) {
  currentHandlerData = &in_timeout->data_ptr;
  // Cleared for each timer, or the actions of the previous handler would be applied to this one.
  did_reset = false;
  did_cancel = false;
  if (dprintf_category_enabled(D_COMMAND | D_VERBOSE)) {
    dprintf(D_COMMAND | D_VERBOSE, "Calling Timer handler %d (%s)\n", in_timeout->id,
            in_timeout->event_descrip);
  }
  // Paired with recordRunEndingNow() after the handler, so the schedule can base the next delay on
  // the measured run.
  if (in_timeout->timeslice) in_timeout->timeslice->setStartTimeNow();
  const double started = runtime ? timer_clock_seconds() : 0;
  if (in_timeout->handlercpp) {
    (in_timeout->service->*(in_timeout->handlercpp))();
  } else if (in_timeout->handler) {
    in_timeout->handler();
  }
  if (in_timeout->timeslice) in_timeout->timeslice->recordRunEndingNow();
  if (dprintf_category_enabled(D_COMMAND | D_VERBOSE)) {
    if (in_timeout->timeslice) {
      dprintf(D_COMMAND | D_VERBOSE, "Return from Timer handler %d (%s) - took %.3fs\n",
              in_timeout->id, in_timeout->event_descrip, in_timeout->timeslice->getLastDuration());
    } else {
      dprintf(D_COMMAND | D_VERBOSE, "Return from Timer handler %d (%s)\n", in_timeout->id,
              in_timeout->event_descrip);
    }
  }
  if (runtime) {
    // AddRuntime() returns its end reading even when no probe took the sample, so *runtime grows
    // in either case.
    const double ended = host_stats ? host_stats->AddRuntime(in_timeout->event_descrip, started)
                                    : timer_clock_seconds();
    *runtime += ended - started;
  }
  if (host) host->checkHandlerPrivState();
  currentHandlerData = nullptr;
}

// After in_timeout ran: a cancelled timer goes, a reset one stays as its
// handler left it, a periodic one is listed again at its next time.
void TimerManager::rescheduleAfterRun() {
  // Tested before did_reset: a handler may reset its timer and then cancel it, and the cancelled
  // timer is already unlinked and must not stay alive.
  if (did_cancel) {
    DestroyTimer(in_timeout);
  } else if (!did_reset) {
    Timer* previous = nullptr;
    // A timer neither cancelled nor reset must still be listed. The lookup also gives its present
    // neighbour, which the handler may have changed by adding or cancelling other timers.
    if (GetTimer(in_timeout->id, &previous) != in_timeout) {
      EXCEPT("Assertion ERROR on (%s)", "GetTimer(in_timeout->id,&prev) == in_timeout");
    }
    RemoveTimer(in_timeout, previous);
    if (in_timeout->period > 0 || in_timeout->timeslice) {
      // The next period runs from the end of the handler, not from the old due time: with a period
      // of 60, a timer due at 100 whose handler ends at 107 is next due at 167.
      const int64_t after = now_seconds();
      in_timeout->period_started = after;
      if (in_timeout->timeslice) {
        in_timeout->when = after + in_timeout->timeslice->secondsUntilNextRun();
      } else if (in_timeout->period == TIMER_NEVER) {
        // Stays listed, so ResetTimer() can still find it and give it a due time.
        in_timeout->when = TIME_T_NEVER;
      } else {
        in_timeout->when = after + in_timeout->period;
      }
      InsertSorted(in_timeout);
    } else {
      DestroyTimer(in_timeout);
    }
  }
}

// Loops without returning: fires what is due, then sleeps in the selector until the next due time,
// or without a timeout when no timer is left.
void TimerManager::Start() {
  Selector selector;
  while (true) {
    const int wait = Timeout();
    selector.clear_all();
    if (wait == -1) {
      dprintf(D_DAEMONCORE, "TimerManager::Start() about to block with no events!\n");
      selector.disarm_timeout();
    } else {
      dprintf(D_DAEMONCORE, "TimerManager::Start() about to block, timeout=%ld\n",
              static_cast<long>(wait));
      selector.arm_timeout(wait, 0);
    }
    selector.run();
  }
}

void TimerManager::CancelAllTimers() {
  while (timer_list) {
    Timer* timer = timer_list;
    // The head moves on first, because DestroyTimer() ends the timer's life and gives its block to
    // the spare list.
    timer_list = timer->next;
    if (timer == in_timeout) {
      // The running timer is left for rescheduleAfterRun() to destroy, as in CancelTimer().
      did_cancel = true;
    } else {
      DestroyTimer(timer);
    }
  }
  timer_list = nullptr;
  list_tail = nullptr;
  last_due_at.clear();
  listed_by_id.clear();
}

void TimerManager::Reconfigure() {
  const int value = config_int("MAX_TIMER_EVENTS_PER_CYCLE", 0);
  // Zero or less means no limit; Timeout() recognises INT32_MAX as that case and switches to
  // marking rounds.
  max_timer_events_per_cycle = value <= 0 ? INT32_MAX : value;
}

void TimerManager::LogTimers(uint32_t flags, const char* indent) {
  if (!dprintf_category_enabled(flags)) return;
  if (!indent) indent = "DaemonCore--> ";
  dprintf(flags, "\n");
  dprintf(flags, "%sTimers\n", indent);
  dprintf(flags, "%s~~~~~~\n", indent);
  for (Timer* timer = timer_list; timer; timer = timer->next) {
    char details[256];
    if (!timer->timeslice) {
      std::snprintf(details, sizeof details, "period = %d, ", static_cast<int>(timer->period));
    } else {
      const TimesliceSchedule& ts = *timer->timeslice;
      int used = std::snprintf(details, sizeof details, "timeslice = %.3g, ", ts.getFraction());
      const struct {
        const char* format;
        double value;
      } delays[] = {{"period = %.1f, ", ts.getDefaultDelay()},
                    {"initial period = %.1f, ", ts.getFirstDelay()},
                    {"min period = %.1f, ", ts.getMinimumDelay()},
                    {"max period = %.1f, ", ts.getMaximumDelay()}};
      for (const auto& delay : delays) {
        // Delays that are practically zero are left out of the line.
        if (delay.value > 1e-6 || delay.value < -1e-6) {
          used += std::snprintf(details + used, sizeof details - used, delay.format, delay.value);
        }
      }
    }
    dprintf(flags, "%sid = %d, when = %ld, %shandler_descrip=<%s>\n", indent, timer->id,
            printable_when(timer->when), details,
            timer->event_descrip ? timer->event_descrip : "NULL");
  }
  dprintf(flags, "\n");
}

int TimerManager::timerCount() const { return static_cast<int>(listed_by_id.size()); }

void TimerManager::InsertSorted(Timer* timer) {
  // After the last timer due no later than this one: timers due at the same
  // time keep their order of insertion, and a never-due timer goes last.
  const auto later = last_due_at.upper_bound(timer->when);
  // end() stands for no timer due as early as this one, which makes it the new head.
  const auto before = later == last_due_at.begin() ? last_due_at.end() : std::prev(later);
  Timer* trail = before == last_due_at.end() ? nullptr : before->second;
  timer->previous = trail;
  if (trail) {
    timer->next = trail->next;
    trail->next = timer;
  } else {
    timer->next = timer_list;
    timer_list = timer;
  }
  if (timer->next) {
    timer->next->previous = timer;
  } else {
    list_tail = timer;
  }
  listed_by_id.insert(timer);
  if (!trail) {
    // A new first timer shortens the loop's wait.
    if (host) host->wakeLoopForTimer();
  }
  // The entry must name the last timer of its time. With timers due at 10, 10 and 20, another due
  // at 10 goes in after the second and takes over the entry for 10; one due at 15 gets an entry of
  // its own.
  if (trail && before->first == timer->when) {
    before->second = timer;
  } else {
    last_due_at.emplace_hint(later, timer->when, timer);
  }
}

// Unlinks the timer from the list and both indexes without freeing it. previous must be its direct
// neighbour, or null for the head, and when must still be the time it was filed under, or the
// index entry would be missed.
void TimerManager::RemoveTimer(Timer* timer, Timer* previous) {
  if (!timer || (previous && previous->next != timer) || (!previous && timer != timer_list)) {
    EXCEPT("Bad call to TimerManager::RemoveTimer()!");
  }
  // Timers leave mostly from the front, filed under the earliest time.
  auto filed = last_due_at.begin();
  if (filed == last_due_at.end() || filed->first != timer->when)
    filed = last_due_at.find(timer->when);
  if (filed != last_due_at.end() && filed->second == timer) {
    // If the last timer of a due time leaves, the one before it takes over the entry when it
    // shares that time; otherwise no timer is left for the time and the entry goes.
    if (previous && previous->when == timer->when) {
      filed->second = previous;
    } else {
      last_due_at.erase(filed);
    }
  }
  if (previous) {
    previous->next = timer->next;
  } else {
    timer_list = timer->next;
  }
  if (timer->next) {
    timer->next->previous = previous;
  } else {
    list_tail = previous;
  }
  timer->next = nullptr;
  timer->previous = nullptr;
  listed_by_id.erase(timer->id);
}

// Expects a timer already unlinked. The release function runs first, while data_ptr and the
// service pointer are still readable; a member release takes precedence over a plain one.
void TimerManager::DestroyTimer(Timer* timer) {
  if (timer->releasecpp) {
    (timer->service->*(timer->releasecpp))(timer->data_ptr);
  } else if (timer->release) {
    timer->release(timer->data_ptr);
  }
  // An address right behind the Timer means the text lives in the block; any other came from
  // strdup and is freed separately.
  if (timer->event_descrip != reinterpret_cast<char*>(timer) + sizeof(Timer)) {
    std::free(timer->event_descrip);
  }
  forget_handler_data_slot(&timer->data_ptr);
  delete timer->timeslice;
  timer->~Timer();
  // The block is kept for NewTimer() instead of being returned to the heap.
  spare_timers.push_back(timer);
}

}  // namespace quarlo
