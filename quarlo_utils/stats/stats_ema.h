// Moving-average probes: for each horizon of their configuration an
// exponentially weighted average, either of a quantity's current value
// (stats_ema_average) or of the rate per second at which a summed quantity
// grows (stats_ema_rate).
//
// A probe folds one sample per update: update(now) weighs the value (or the
// amount added since the last update, divided by the seconds between them)
// into every horizon with alpha = 1 - exp(-interval / horizon). An update in
// the same second as the previous one folds nothing; a rate probe then drops
// what was added since. The pool advances a probe once per quantum, which
// updates it at the wall-clock second.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quarlo_utils/stats/classy_counted_ptr.h"
#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/stats_ema_config.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// One horizon's state inside a probe.
struct ema_horizon_value {
  double average = 0;
  int64_t total_elapsed = 0;  // seconds folded in so far

  void update(double x, int64_t interval, stats_ema_config::horizon_config& horizon);
};

// What both probe kinds share: the horizons, their averages and the time of
// the last update.
class stats_ema_horizons {
 public:
  // The last update is the creation time until the first one.
  stats_ema_horizons();

  // Installs a configuration. The same horizon lengths keep every average;
  // otherwise the averages of lengths that stay are carried over and the
  // others start at 0.
  void setConfig(const classy_counted_ptr<stats_ema_config>& new_config);
  const classy_counted_ptr<stats_ema_config>& getConfig() const { return config; }

  // By exact, case-sensitive name; zeros when there is no such horizon.
  ema_horizon_value valueForHorizon(const char* name) const;
  bool hasHorizonNamed(const char* name) const;
  // The horizon with the fewest seconds (the last of equals); null when none.
  const char* shortestHorizonName() const;
  // The largest average of all horizons, 0 without horizons.
  double largestAverage() const;

  std::vector<ema_horizon_value> averages;
  int64_t last_update;

 protected:
  // Folds x over interval seconds into every horizon, the last one first.
  void fold(double x, int64_t interval);
  // Every average and elapsed time to 0; the last update to the wall clock.
  void clear_horizons();
  int find_horizon(const char* name) const;

  classy_counted_ptr<stats_ema_config> config;
};

// T is int32_t or double.
template <typename T>
class stats_ema_average : public stats_ema_horizons {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, double>);

 public:
  static constexpr int32_t probe_kind =
      std::is_same_v<T, int32_t> ? PROBE_KIND_EMA_AVERAGE_INT32 : PROBE_KIND_EMA_AVERAGE_DOUBLE;

  T value = T();

  T set(T x) { return value = x; }
  T add(T x);
  void update(int64_t now);
  // Updates at the wall-clock second when quanta > 0.
  void advance(int32_t quanta);
  void clear() {
    value = T();
    clear_horizons();
  }

  // Flags 0 publish the completely covered horizons as name_horizon.
  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  void unpublish(jovalin::Jovalin& record, const char* name) const;

  static const stats_probe_ops& probe_ops();
};

// T is int32_t, double or uint64_t.
template <typename T>
class stats_ema_rate : public stats_ema_horizons {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, double> ||
                std::is_same_v<T, uint64_t>);

 public:
  static constexpr int32_t probe_kind = std::is_same_v<T, int32_t>  ? PROBE_KIND_EMA_RATE_INT32
                                        : std::is_same_v<T, double> ? PROBE_KIND_EMA_RATE_DOUBLE
                                                                    : PROBE_KIND_EMA_RATE_UINT64;

  T value = T();
  T recent_sum = T();  // added since the last update

  T add(T x);
  // The amount since the last update becomes x - value. For the unsigned
  // counter a value below the current one is a restart: the amount is x.
  T set(T x);
  void update(int64_t now);
  void advance(int32_t quanta);
  void clear() {
    value = T();
    recent_sum = T();
    clear_horizons();
  }

  // Flags 0 publish the value and the completely covered horizons as
  // namePerSecond_horizon, or nameLoad_horizon for a name "...Seconds".
  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  void unpublish(jovalin::Jovalin& record, const char* name) const;

  static const stats_probe_ops& probe_ops();
};

// The pool's operations on a moving-average probe: no window to set.
template <typename P>
const stats_probe_ops& ema_probe_ops_of() {
  static const stats_probe_ops ops = {
      [](void* p, jovalin::Jovalin& record, const char* name, int32_t flags) {
        static_cast<P*>(p)->publish(record, name, flags);
      },
      [](void* p, jovalin::Jovalin& record, const char* name) {
        static_cast<P*>(p)->unpublish(record, name);
      },
      [](void* p, int32_t quanta) { static_cast<P*>(p)->advance(quanta); },
      [](void* p) { static_cast<P*>(p)->clear(); },
      nullptr,
      [](void* p) { delete static_cast<P*>(p); },
  };
  return ops;
}

template <typename T>
const stats_probe_ops& stats_ema_average<T>::probe_ops() {
  return ema_probe_ops_of<stats_ema_average<T>>();
}
template <typename T>
const stats_probe_ops& stats_ema_rate<T>::probe_ops() {
  return ema_probe_ops_of<stats_ema_rate<T>>();
}

extern template class stats_ema_average<int32_t>;
extern template class stats_ema_average<double>;
extern template class stats_ema_rate<int32_t>;
extern template class stats_ema_rate<double>;
extern template class stats_ema_rate<uint64_t>;

}  // namespace quarlo
