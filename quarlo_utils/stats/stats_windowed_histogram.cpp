/*
 * Implements the windowed probe for histograms, where the recent histogram is a cache over the
 * ring. Adding, advancing and resizing change the ring and only mark the cache as out of date;
 * publishing the recent counts merges the slots again if the mark is set. This keeps adding cheap
 * and leaves the merging to the moment the result is needed.
 */
#include "quarlo_utils/stats/stats_windowed_histogram.h"

#include <cstdio>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

template <typename T>
void stats_windowed<stats_histogram<T>>::add(T x) {
  value.add(x);
  if (window.size() > 0) {
    if (window.count() == 0) window.push_empty();
    stats_histogram<T>& slot = window.head_item();
    // A slot without levels takes the lifetime histogram's table before its first sample, so that
    // both sort the sample into the same buckets and the slots can later be merged.
    if (!slot.has_levels()) slot.adopt_levels(value.levels, value.level_count);
    slot.add(x);
  }
  recent_dirty = true;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::advance_slots(int32_t n) {
  if (n < 1) return;
  window.advance(n);
  recent_dirty = true;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::set_window_size(int32_t n) {
  if (n == window.size()) return;
  window.resize_keep_newest(n);
  recent_dirty = true;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::clear() {
  value.clear();
  clear_recent();
}

template <typename T>
void stats_windowed<stats_histogram<T>>::clear_recent() {
  recent.clear();
  window.clear();
  // Both the ring and recent are empty now, so they agree and no rebuild is due.
  recent_dirty = false;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::rebuild_recent() {
  if (!recent_dirty) return;
  // Merging adds to the counters already present, so recent must start from zero or older counts
  // would be taken twice.
  recent.clear();
  for (int32_t k = 0; k < window.count(); ++k) recent.merge(window.at(-k));
  recent_dirty = false;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::publish(jovalin::Jovalin& record, const char* name,
                                                 int32_t flags) {
  // The test is for a level table, not for counts: a histogram with levels but no samples is still
  // published.
  if ((flags & PUB_NONZERO) && !value.has_levels()) return;
  const int32_t f = flags ? flags : PUB_WINDOWED_DEFAULT;
  if (f & PUB_VALUE) record.SetAttrString(name, value.counts_text());
  if (f & PUB_RECENT) {
    rebuild_recent();
    if (f & PUB_DECORATE) {
      record.SetAttrStringJoined("Recent", name, recent.counts_text());
    } else {
      record.SetAttrString(name, recent.counts_text());
    }
  }
  if (flags & PUB_DEBUG_TEXT) publish_debug(record, name, flags);
}

template <typename T>
void stats_windowed<stats_histogram<T>>::unpublish(jovalin::Jovalin& record,
                                                   const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  record.DeleteAttr(std::string("Recent").append(base));
}

template <typename T>
std::string stats_windowed<stats_histogram<T>>::debug_text() const {
  std::string text("(");
  value.append_counts(text);
  text.append(") (");
  // This const method cannot rebuild recent, so the text shows it as of the last rebuild and may
  // lag behind the slots printed after it.
  recent.append_counts(text);
  text.append(")");
  char header[96];
  std::snprintf(header, sizeof header, " {h:%d c:%d m:%d a:%d}", window.head(), window.count(),
                window.size(), window.allocated());
  text += header;
  if (window.has_storage()) {
    for (int32_t i = 0; i < window.allocated(); ++i) {
      // With size 2 and 3 allocated slots the text reads [(a) (b)|(c)], the bar setting off the
      // spare slot.
      text += i == 0 ? "[(" : i == window.size() ? ")|(" : ") (";
      window.slot(i).append_counts(text);
    }
    text += ")]";
  }
  return text;
}

template <typename T>
void stats_windowed<stats_histogram<T>>::publish_debug(jovalin::Jovalin& record, const char* name,
                                                       int32_t flags) const {
  std::string attr = name ? name : "";
  if (flags & PUB_DECORATE) attr += "Debug";
  record.InsertString(attr, debug_text());
}

template class stats_windowed<stats_histogram<int32_t>>;
template class stats_windowed<stats_histogram<int64_t>>;
template class stats_windowed<stats_histogram<double>>;

}  // namespace quarlo
