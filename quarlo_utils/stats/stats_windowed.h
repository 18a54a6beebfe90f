// A probe that keeps a lifetime total beside the sum over a sliding window of
// quanta. The ring's head slot collects what happens during the current
// quantum; advancing drops the oldest slots out of the recent sum.
//
// T is int32_t, int64_t, double or stats_summary (where adding merges).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/ring_buffer.h"
#include "quarlo_utils/stats/stats_summary.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

template <typename T>
class stats_windowed {
 public:
  static constexpr bool is_summary = std::is_same_v<T, stats_summary>;
  static constexpr int32_t probe_kind = is_summary                   ? PROBE_KIND_WINDOWED_SUMMARY
                                        : std::is_same_v<T, int32_t> ? PROBE_KIND_WINDOWED_INT32
                                        : std::is_same_v<T, int64_t> ? PROBE_KIND_WINDOWED_INT64
                                                                     : PROBE_KIND_WINDOWED_DOUBLE;

  stats_windowed() = default;
  explicit stats_windowed(int32_t window_slots) : window(window_slots) {}

  T value = T();
  T recent = T();
  ring_buffer<T> window;

  T add(const T& x) {
    value = stats_plus(value, x);
    recent = stats_plus(recent, x);
    if (window.size() > 0) {
      if (window.count() == 0) window.push_empty();
      window.head_item() = stats_plus(window.head_item(), x);
    }
    return value;
  }
  // A member template, so that explicitly instantiating the summary ring
  // leaves it out (clang 14 instantiates constrained members regardless).
  template <typename U = T>
  requires(!is_summary) T set(const std::type_identity_t<U>& x) {
    add(stats_minus(x, value));
    value = x;
    return value;
  }
  // Ends n quanta; returns what left the window.
  T advance_slots(int32_t n);
  void set_window_size(int32_t n);
  void clear() {
    value = T();
    clear_recent();
  }
  void clear_recent() {
    recent = T();
    window.clear();
  }

  void publish(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  void unpublish(jovalin::Jovalin& record, const char* name) const;
  void publish_debug(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  // "value recent {h:head c:count m:size a:allocated}[slots]"
  std::string debug_text() const;

  static const stats_probe_ops& probe_ops() { return probe_ops_of<stats_windowed>(); }
};

extern template class stats_windowed<int32_t>;
extern template class stats_windowed<int64_t>;
extern template class stats_windowed<double>;
extern template class stats_windowed<stats_summary>;

}  // namespace quarlo
