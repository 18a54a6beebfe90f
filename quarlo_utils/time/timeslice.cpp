/*
 * Works out when a repeated task should next start, in whole seconds. Each setter and each
 * recorded run goes through computeNextRun, which derives the start from the last start time, the
 * average duration and the configured delays; secondsUntilNextRun compares that with the clock.
 */
#include "quarlo_utils/time/timeslice.h"

#include <cmath>

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

namespace {
TimeOfDay now_precise() {
  const quarlo_platform::WallTime t = quarlo_platform::precise_wall_clock();
  return TimeOfDay{t.seconds, t.microseconds};
}
}  // namespace

TimesliceSchedule::TimesliceSchedule() = default;

void TimesliceSchedule::assignFraction(double fraction) {
  m_fraction = fraction;
  computeNextRun();
}
void TimesliceSchedule::assignMinimumDelay(double seconds) {
  m_min_delay = seconds;
  computeNextRun();
}
void TimesliceSchedule::assignMaximumDelay(double seconds) {
  m_max_delay = seconds;
  computeNextRun();
}
void TimesliceSchedule::assignDefaultDelay(double seconds) {
  m_default_delay = seconds;
  computeNextRun();
}
void TimesliceSchedule::assignFirstDelay(double seconds) {
  m_first_delay = seconds;
  computeNextRun();
}
void TimesliceSchedule::runSoon() {
  m_run_soon = true;
  computeNextRun();
}

void TimesliceSchedule::recordRun(TimeOfDay start, TimeOfDay finish) {
  m_start = start;
  m_last_duration = static_cast<double>(finish.seconds - start.seconds) +
                    (finish.microseconds - start.microseconds) / 1000000.0;
  // The first run sets the average outright. After a 2 s run, one of 7 s gives 0.4 * 7 + 0.6 * 2 =
  // 4 s.
  m_avg_duration = m_never_ran ? m_last_duration : 0.4 * m_last_duration + 0.6 * m_avg_duration;
  m_never_ran = false;
  m_run_soon = false;
  computeNextRun();
}

// Uses the stored start, so setStartTimeNow must be called when the run begins.
void TimesliceSchedule::recordRunEndingNow() { recordRun(m_start, now_precise()); }

void TimesliceSchedule::setStartTimeNow() { m_start = now_precise(); }

void TimesliceSchedule::restart() {
  // The old average needs no reset: this flag makes the next recordRun replace it.
  m_never_ran = true;
  m_run_soon = false;
  m_start = TimeOfDay{};
  m_last_duration = 0;
  computeNextRun();
}

int TimesliceSchedule::secondsUntilNextRun() const {
  // The clock the next start was computed from: time() reads a coarser
  // clock that can still show the previous second, which made a schedule
  // due now look a second away.
  const int64_t left = m_next_start - now_precise().seconds;
  return left < 0 ? 0 : static_cast<int>(left);
}

void TimesliceSchedule::computeNextRun() {
  double delay = m_run_soon ? 0 : m_default_delay;
  if (m_start.seconds == 0) {
    m_start = now_precise();
  } else if (m_fraction > 0) {
    // Keeps the run time to the given share of the interval: a 2 s average at fraction 0.1 needs
    // 20 s between starts.
    const double needed = m_avg_duration / m_fraction;
    if (needed > delay) delay = needed;
  }
  if (m_max_delay > 0 && m_max_delay < delay) delay = m_max_delay;
  // Applied after the maximum, so the minimum wins when they conflict. A first delay of 0 or more
  // then overrides both, and runSoon too, until a run is recorded.
  if (m_min_delay > delay) delay = m_min_delay;
  if (m_never_ran && m_first_delay >= 0) delay = m_first_delay;

  const double fraction_of_second = m_start.microseconds / 1000000.0;
  // Rounds to the nearest second: a start at 100.7 plus 2 gives 103. Negative delays come here as
  // well, since the other branch takes a square root.
  if (delay > 0.5 || delay < 0) {
    m_next_start = static_cast<int64_t>(
        std::floor(static_cast<double>(m_start.seconds) + delay + fraction_of_second + 0.5));
  } else {
    // For short delays, only starts late in a second move to the next one, so that the wait
    // averages out to delay. With 0.125 the limit is 0.5, and the later half waits 0.25 s on
    // average. Zero never moves on.
    m_next_start = m_start.seconds + (fraction_of_second > 1 - std::sqrt(2 * delay) ? 1 : 0);
  }
}

}  // namespace quarlo
