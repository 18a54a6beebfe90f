// Pacing of periodic work: when should an activity next run so that it uses
// at most a given fraction of the time, within minimum and maximum delays,
// with a special first delay and a request to run soon.
#pragma once

#include <cstdint>

namespace quarlo {

struct TimeOfDay {
  int64_t seconds = 0;  // since the epoch
  int32_t microseconds = 0;
};

class TimesliceSchedule {
 public:
  TimesliceSchedule();

  void assignFraction(double fraction);
  void assignMinimumDelay(double seconds);
  void assignMaximumDelay(double seconds);
  void assignDefaultDelay(double seconds);
  void assignFirstDelay(double seconds);
  void runSoon();
  void recordRun(TimeOfDay start, TimeOfDay finish);
  void recordRunEndingNow();
  void restart();

  // Seconds until the next run, never below 0.
  int secondsUntilNextRun() const;
  int64_t getNextStartTime() const { return m_next_start; }
  double getLastDuration() const { return m_last_duration; }
  double getAverageDuration() const { return m_avg_duration; }
  TimeOfDay getStartTime() const { return m_start; }
  // A run begins now; recordRunEndingNow measures from here.
  void setStartTimeNow();
  double getFraction() const { return m_fraction; }
  double getDefaultDelay() const { return m_default_delay; }
  double getFirstDelay() const { return m_first_delay; }
  double getMinimumDelay() const { return m_min_delay; }
  double getMaximumDelay() const { return m_max_delay; }

 private:
  void computeNextRun();

  double m_fraction = 0;
  double m_min_delay = 0;
  double m_max_delay = 0;
  double m_default_delay = 0;
  double m_first_delay = -1.0;
  TimeOfDay m_start;
  double m_last_duration = 0;
  double m_avg_duration = 0;
  int64_t m_next_start = 0;
  bool m_never_ran = true;
  bool m_run_soon = true;
};

}  // namespace quarlo
