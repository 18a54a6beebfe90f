/*
 * Folds samples into exponentially weighted averages and writes them into a record as attributes.
 * A caller installs a configuration and changes the quantity with add or set; update or advance
 * then passes one sample to fold, which gives it to the entry of averages at the same index as its
 * horizon. setConfig rebuilds that pairing, and loops that need both lists stop at the shorter
 * one, since averages is public and can be resized elsewhere. Without a configuration, an update
 * just moves the time and, for rates, drops the pending amount.
 */
#include "quarlo_utils/stats/stats_ema.h"

#include <algorithm>
#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_platform/clock/clock.h"

namespace quarlo {

// The two weights add up to 1, so the average moves towards x by the share alpha. From 0 with x =
// 10, a horizon of 60 and an interval of 60, alpha is about 0.632 and the average becomes 6.32.
// The horizon is a non-const reference because alpha_for refreshes the cache inside it.
void ema_horizon_value::update(double x, int64_t interval,
                               stats_ema_config::horizon_config& horizon) {
  const double alpha = horizon.alpha_for(interval);
  total_elapsed += interval;
  average = (1.0 - alpha) * average + alpha * x;
}

stats_ema_horizons::stats_ema_horizons() : last_update(quarlo_platform::wall_clock_seconds()) {}

void stats_ema_horizons::setConfig(const classy_counted_ptr<stats_ema_config>& new_config) {
  // The old configuration stays alive until its averages are carried over,
  // even when this probe held the last count on it.
  const classy_counted_ptr<stats_ema_config> old_config = config;
  config = new_config;
  // The averages stay in place when the lengths match in order, even if names differ; the new
  // configuration is already installed, so lookups and attributes use the new names. A first
  // configuration passes null here, which never matches.
  if (config && config->sameHorizons(old_config.get())) return;

  std::vector<ema_horizon_value> old_averages;
  old_averages.swap(averages);
  // Sizing the list before the early return keeps the indexes matched to the new horizons even
  // when there is nothing to carry over.
  averages.assign(config ? config->horizons.size() : 0, ema_horizon_value());
  if (!config || !old_config) return;
  const auto& fresh = config->horizons;
  const auto& old = old_config->horizons;
  const size_t old_count = std::min(old.size(), old_averages.size());
  // Averages follow their length, not their index or name. Going from 60, 3600 to 3600, 86400
  // moves old entry 1 into entry 0 and leaves entry 1 at zero. Among old horizons of equal length
  // the last one is taken.
  for (size_t i = fresh.size(); i-- > 0;) {
    for (size_t j = old_count; j-- > 0;) {
      if (old[j].horizon_seconds == fresh[i].horizon_seconds) {
        averages[i] = old_averages[j];
        break;
      }
    }
  }
}

int stats_ema_horizons::find_horizon(const char* name) const {
  if (!config || name == nullptr) return -1;
  const size_t count = std::min(config->horizons.size(), averages.size());
  // Searching from the end makes the last of equally named horizons win.
  for (size_t i = count; i-- > 0;) {
    if (config->horizons[i].horizon_name == name) return static_cast<int>(i);
  }
  return -1;
}

ema_horizon_value stats_ema_horizons::valueForHorizon(const char* name) const {
  const int i = find_horizon(name);
  return i < 0 ? ema_horizon_value() : averages[i];
}

bool stats_ema_horizons::hasHorizonNamed(const char* name) const { return find_horizon(name) >= 0; }

// The returned text belongs to the configuration, so it is valid only while that horizon stays
// there unchanged.
const char* stats_ema_horizons::shortestHorizonName() const {
  if (!config) return nullptr;
  const stats_ema_config::horizon_config* shortest = nullptr;
  for (const auto& horizon : config->horizons) {
    if (shortest == nullptr || horizon.horizon_seconds <= shortest->horizon_seconds) {
      shortest = &horizon;
    }
  }
  return shortest ? shortest->horizon_name.c_str() : nullptr;
}

double stats_ema_horizons::largestAverage() const {
  if (averages.empty()) return 0;
  // Starting from a real entry rather than 0 lets the result be negative when all averages are.
  double largest = averages.front().average;
  for (const auto& value : averages) largest = std::max(largest, value.average);
  return largest;
}

void stats_ema_horizons::fold(double x, int64_t interval) {
  if (!config) return;
  const size_t count = std::min(config->horizons.size(), averages.size());
  // update gets the configuration's own horizon, not a copy, so another probe sharing it can reuse
  // the weight for the same interval.
  for (size_t i = count; i-- > 0;) averages[i].update(x, interval, config->horizons[i]);
}

void stats_ema_horizons::clear_horizons() {
  last_update = quarlo_platform::wall_clock_seconds();
  // The configuration and the number of entries stay. With elapsed time back at 0, a horizon must
  // be covered again before decorated publishing shows it, except at level 3.
  for (auto& value : averages) value = ema_horizon_value();
}

namespace {

// Integer counters wrap; the arithmetic runs unsigned so it never overflows.
int32_t plus(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t minus(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
double plus(double a, double b) { return a + b; }
double minus(double a, double b) { return a - b; }
uint64_t plus(uint64_t a, uint64_t b) { return a + b; }

// These overloads let the publish templates pick the attribute type from T.
void set_value_attr(jovalin::Jovalin& record, const char* name, int32_t v) {
  record.SetAttrInt(name, v);
}
void set_value_attr(jovalin::Jovalin& record, const char* name, double v) {
  record.SetAttrReal(name, v);
}
void set_value_attr(jovalin::Jovalin& record, const char* name, uint64_t v) {
  record.SetAttrUInt64(name, v);
}

// Whether a horizon goes out under these flags: always with plain names,
// else once the probe has run for the whole horizon, or at level 3.
bool horizon_published(int32_t f, const ema_horizon_value& value,
                       const stats_ema_config::horizon_config& horizon) {
  return (f & (PUB_DECORATE | PUB_LOAD_NAMES)) == 0 ||
         value.total_elapsed >= horizon.horizon_seconds || (f & PUB_LEVEL) == PUB_LEVEL_3;
}

constexpr char kSecondsSuffix[] = "Seconds";
constexpr size_t kSecondsLength = sizeof kSecondsSuffix - 1;

bool ends_in_seconds(const std::string& name) {
  // The length test comes first because the subtraction would wrap for a shorter name and compare
  // would then throw.
  return name.size() >= kSecondsLength &&
         name.compare(name.size() - kSecondsLength, kSecondsLength, kSecondsSuffix) == 0;
}

std::string joined(const std::string& name, const char* middle, const std::string& horizon) {
  std::string text = name;
  text.append(middle).append(horizon);
  return text;
}

// "CPUSeconds" with horizon "1m" gives "CPULoad_1m".
std::string load_name(const std::string& name, const std::string& horizon) {
  // The name must end in "Seconds", which the callers test with ends_in_seconds; for a shorter one
  // the length would wrap.
  return joined(name.substr(0, name.size() - kSecondsLength), "Load_", horizon);
}

std::string per_second_name(const std::string& name, const std::string& horizon) {
  return joined(name, "PerSecond_", horizon);
}

}  // namespace

template <typename T>
T stats_ema_average<T>::add(T x) {
  return value = plus(value, x);
}

template <typename T>
void stats_ema_average<T>::update(int64_t now) {
  // The value held now stands for the whole interval, whatever it was in between. If the clock
  // went back nothing is folded, but last_update still follows it, so the next interval counts
  // from the new time.
  if (now > last_update) fold(static_cast<double>(value), now - last_update);
  last_update = now;
}

template <typename T>
void stats_ema_average<T>::advance(int32_t quanta) {
  // quanta only decides whether to update. The weight comes from the clock, so three quanta at
  // once still make one sample.
  if (quanta > 0) update(quarlo_platform::wall_clock_seconds());
}

template <typename T>
void stats_ema_average<T>::publish(jovalin::Jovalin& record, const char* name,
                                   int32_t flags) const {
  const int32_t f = flags ? flags : PUB_EMA_AVERAGE_DEFAULT;
  const std::string base = name ? name : "";
  if (f & PUB_VALUE) set_value_attr(record, base.c_str(), value);
  if (!(f & PUB_RECENT) || !config) return;
  const size_t count = std::min(config->horizons.size(), averages.size());
  for (size_t i = count; i-- > 0;) {
    const auto& horizon = config->horizons[i];
    if (!horizon_published(f, averages[i], horizon)) continue;
    // Without PUB_DECORATE every horizon is written under the bare name, the one the value uses
    // too. As the loop runs backwards, the published horizon with the lowest index is written
    // last.
    const std::string attr = (f & PUB_DECORATE) ? joined(base, "_", horizon.horizon_name) : base;
    record.SetAttrReal(attr.c_str(), averages[i].average);
  }
}

template <typename T>
void stats_ema_average<T>::unpublish(jovalin::Jovalin& record, const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  if (!config) return;
  // The names are rebuilt from the current configuration, so unpublishing belongs before a change
  // of horizon names.
  for (const auto& horizon : config->horizons) {
    record.DeleteAttr(joined(base, "_", horizon.horizon_name));
  }
}

template <typename T>
T stats_ema_rate<T>::add(T x) {
  // The amount goes into the running total and also into what the next update turns into a rate.
  recent_sum = plus(recent_sum, x);
  return value = plus(value, x);
}

template <typename T>
T stats_ema_rate<T>::set(T x) {
  // The choice is made at compile time because minus has no uint64_t overload and the call would
  // be ambiguous. With value 1000, set(1040) gives 40, and so does set(40), which counts as a
  // restart.
  if constexpr (std::is_same_v<T, uint64_t>) {
    // A counter that went down was restarted: what it counts now is new.
    recent_sum = x >= value ? x - value : x;
  } else {
    // Signed and floating quantities may go down, which gives a negative amount and so a negative
    // rate.
    recent_sum = minus(x, value);
  }
  // value changes last because the difference above needs the old one.
  return value = x;
}

template <typename T>
void stats_ema_rate<T>::update(int64_t now) {
  if (now > last_update) {
    const int64_t interval = now - last_update;
    // The test above keeps the divisor positive. 30 added within 20 seconds is a sample of 1.5,
    // weighted for 20 seconds.
    fold(static_cast<double>(recent_sum) / static_cast<double>(interval), interval);
  }
  recent_sum = T();
  last_update = now;
}

template <typename T>
void stats_ema_rate<T>::advance(int32_t quanta) {
  if (quanta > 0) update(quarlo_platform::wall_clock_seconds());
}

template <typename T>
void stats_ema_rate<T>::publish(jovalin::Jovalin& record, const char* name, int32_t flags) const {
  const int32_t f = flags ? flags : PUB_EMA_RATE_DEFAULT;
  const std::string base = name ? name : "";
  if (f & PUB_VALUE) set_value_attr(record, base.c_str(), value);
  if (!(f & PUB_RECENT) || !config) return;
  // Seconds gained per second are a load, hence the separate name. It takes both flags and the
  // suffix; other decorated names get the per-second form, so "Jobs" with "1m" gives
  // "JobsPerSecond_1m".
  const bool load_names = (f & PUB_DECORATE) && (f & PUB_LOAD_NAMES) && ends_in_seconds(base);
  const size_t count = std::min(config->horizons.size(), averages.size());
  for (size_t i = count; i-- > 0;) {
    const auto& horizon = config->horizons[i];
    if (!horizon_published(f, averages[i], horizon)) continue;
    std::string attr = base;
    if (load_names) {
      attr = load_name(base, horizon.horizon_name);
    } else if (f & PUB_DECORATE) {
      attr = per_second_name(base, horizon.horizon_name);
    }
    record.SetAttrReal(attr.c_str(), averages[i].average);
  }
}

// Both decorated forms of a "...Seconds" name go: which one the probe wrote
// depended on the flags it was published with.
template <typename T>
void stats_ema_rate<T>::unpublish(jovalin::Jovalin& record, const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  if (!config) return;
  for (const auto& horizon : config->horizons) {
    if (ends_in_seconds(base)) record.DeleteAttr(load_name(base, horizon.horizon_name));
    record.DeleteAttr(per_second_name(base, horizon.horizon_name));
  }
}

// The bodies of update, publish and the like are visible only here, so these instantiations must
// match the extern template lines in the header. A further type needs both, besides the
// static_assert and a probe_kind.
template class stats_ema_average<int32_t>;
template class stats_ema_average<double>;
template class stats_ema_rate<int32_t>;
template class stats_ema_rate<double>;
template class stats_ema_rate<uint64_t>;

}  // namespace quarlo
