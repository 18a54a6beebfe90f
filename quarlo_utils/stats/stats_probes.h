// The summary probe, the runtime probe and the value-and-peak counter.
#pragma once

#include <cfloat>
#include <cstdint>

#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/stats_windowed.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// Count, extremes, sum and sum of squares of samples; the count is a double.
// It has no window: the pool neither advances it nor sets a window.
struct stats_summary_probe {
  static constexpr int32_t probe_kind = PROBE_KIND_SUMMARY_PROBE;

  double count = 0;
  double max = -DBL_MAX;
  double min = DBL_MAX;
  double sum = 0;
  double sum_sq = 0;

  void add(double x);
  void clear() { *this = stats_summary_probe(); }
  double average() const { return count > 0 ? sum / count : sum; }
  // With the n - 1 divisor, never NaN from rounding; min for fewer than two.
  double std_dev() const;

  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  // Summary probes leave their attributes in place.
  void unpublish(jovalin::Jovalin&, const char*) const {}

  static const stats_probe_ops& probe_ops() {
    return probe_ops_of<stats_summary_probe, false, false>();
  }
};

// How many times something happened and how many seconds it took, each with
// its own window.
struct stats_runtime_probe {
  static constexpr int32_t probe_kind = PROBE_KIND_RUNTIME_PROBE;

  stats_windowed<int32_t> count;
  stats_windowed<double> runtime;

  stats_runtime_probe() = default;
  explicit stats_runtime_probe(int32_t window_slots) : count(window_slots), runtime(window_slots) {}

  void advance_slots(int32_t n) {
    count.advance_slots(n);
    runtime.advance_slots(n);
  }
  void clear() {
    count.clear();
    runtime.clear();
  }
  void set_window_size(int32_t n) {
    count.set_window_size(n);
    runtime.set_window_size(n);
  }

  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  void unpublish(jovalin::Jovalin& record, const char* name) const;
  // Only under a valid attribute name: the count's text under name, the
  // runtime's under name + "Runtime".
  void publish_debug(jovalin::Jovalin& record, const char* name, int32_t flags) const;

  static const stats_probe_ops& probe_ops() { return probe_ops_of<stats_runtime_probe>(); }
};

// A 32-bit value with the highest it has been; no window.
struct stats_value_and_peak {
  static constexpr int32_t probe_kind = PROBE_KIND_VALUE_AND_PEAK;

  int32_t value = 0;
  int32_t peak = 0;

  void clear() { value = peak = 0; }
  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  void unpublish(jovalin::Jovalin& record, const char* name) const;

  static const stats_probe_ops& probe_ops() {
    return probe_ops_of<stats_value_and_peak, false, false>();
  }
};

}  // namespace quarlo
