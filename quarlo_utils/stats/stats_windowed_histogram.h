// The windowed probe over histograms: a lifetime histogram beside the
// histogram of the recent window, kept as a ring of per-quantum histograms.
//
// Adding counts into the lifetime histogram and the ring's head slot only;
// the recent histogram is rebuilt from the ring when it is next published,
// and only when something changed since (recent_dirty). Every histogram of a
// probe uses the one level table of its lifetime histogram.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/ring_buffer.h"
#include "quarlo_utils/stats/stats_histogram.h"
#include "quarlo_utils/stats/stats_windowed.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

template <typename T>
class stats_windowed<stats_histogram<T>> {
 public:
  static constexpr int32_t probe_kind =
      std::is_same_v<T, int32_t>   ? PROBE_KIND_WINDOWED_HISTOGRAM_INT32
      : std::is_same_v<T, int64_t> ? PROBE_KIND_WINDOWED_HISTOGRAM_INT64
                                   : PROBE_KIND_WINDOWED_HISTOGRAM_DOUBLE;

  stats_windowed() = default;
  // With a level table of count levels; the ring starts without slots.
  stats_windowed(const T* table, int32_t count) : value(table, count), recent(table, count) {}

  stats_histogram<T> value;
  stats_histogram<T> recent;
  ring_buffer<stats_histogram<T>> window;
  bool recent_dirty = false;

  void add(T x);
  // Ends n quanta: n fresh slots, counters zeroed, levels kept.
  void advance_slots(int32_t n);
  void set_window_size(int32_t n);
  void clear();
  void clear_recent();
  // Rebuilds recent from the ring when it is out of date.
  void rebuild_recent();

  // Counter texts as string attributes; publishing the recent histogram
  // rebuilds it first.
  void publish(jovalin::Jovalin& record, const char* name, int32_t flags);
  void unpublish(jovalin::Jovalin& record, const char* name) const;
  void publish_debug(jovalin::Jovalin& record, const char* name, int32_t flags) const;
  // "(value) (recent) {h:head c:count m:size a:allocated}[(slot) (slot)|(slot)]"
  std::string debug_text() const;

  static const stats_probe_ops& probe_ops() { return probe_ops_of<stats_windowed>(); }
};

extern template class stats_windowed<stats_histogram<int32_t>>;
extern template class stats_windowed<stats_histogram<int64_t>>;
extern template class stats_windowed<stats_histogram<double>>;

}  // namespace quarlo
