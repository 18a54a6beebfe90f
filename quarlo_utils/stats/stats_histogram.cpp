/*
 * Counts samples into buckets and copies, adds and prints the counters. The level table is kept as
 * a bare pointer and must outlive the histograms using it, while counts is owned and has one slot
 * more than there are levels. adopt_levels sets table, size and counters together, so has_levels
 * also tells whether the counters exist. assign accepts a different table with equal values,
 * whereas merge demands the same pointer.
 */
#include "quarlo_utils/stats/stats_histogram.h"

#include <algorithm>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

void count_up(int32_t& counter, uint32_t by) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + by);
}

}  // namespace

template <typename T>
bool stats_histogram<T>::adopt_levels(const T* table, int32_t count) {
  if (has_levels() || table == nullptr || count <= 0) return false;
  levels = table;
  level_count = count;
  // The trailing parentheses zero the counters; the extra slot is for samples at or above the last
  // level.
  counts.reset(new int32_t[count + 1]());
  return true;
}

template <typename T>
T stats_histogram<T>::add(T x) {
  if (!has_levels()) return x;
  // With levels 10, 20, 30 a 5 goes to bucket 0, a 10 to bucket 1 and a 35 to bucket 3.
  int32_t bucket = 0;
  // "Not at or above" rather than "below", so that a NaN lands in bucket 0.
  while (bucket < level_count && x >= levels[bucket]) ++bucket;
  count_up(counts[bucket], 1);
  return x;
}

template <typename T>
void stats_histogram<T>::clear() {
  if (counts) std::fill(counts.get(), counts.get() + level_count + 1, 0);
}

template <typename T>
void stats_histogram<T>::assign(const stats_histogram& other) {
  if (!other.has_levels()) {
    clear();
    return;
  }
  if (this == &other) return;
  if (has_levels() && level_count != other.level_count) {
    EXCEPT("Tried to assign different sized histograms");
  }
  if (!has_levels()) {
    levels = other.levels;
    level_count = other.level_count;
    // The new slots need no zeroing, as the copy below fills them all.
    counts.reset(new int32_t[level_count + 1]);
  }
  std::copy(other.counts.get(), other.counts.get() + level_count + 1, counts.get());
  if (levels == other.levels) return;
  for (int32_t i = 0; i < level_count; ++i) {
    if (levels[i] != other.levels[i]) EXCEPT("Tried to assign different levels of histograms");
  }
}

template <typename T>
void stats_histogram<T>::merge(const stats_histogram& other) {
  if (!other.has_levels()) return;
  // Adopted counters start at 0, so the additions below amount to a copy.
  if (!has_levels()) adopt_levels(other.levels, other.level_count);
  if (level_count != other.level_count) {
    EXCEPT("attempt to add histogram of %d items to histogram of %d items", other.level_count,
           level_count);
  }
  if (levels != other.levels) EXCEPT("Histogram level pointers are not the same.");
  for (int32_t i = 0; i <= level_count; ++i) {
    count_up(counts[i], static_cast<uint32_t>(other.counts[i]));
  }
}

template <typename T>
void stats_histogram<T>::append_counts(std::string& text) const {
  if (!has_levels()) return;
  text += std::to_string(counts[0]);
  // Three levels give four numbers, such as "2, 0, 1, 5".
  for (int32_t i = 1; i <= level_count; ++i) text.append(", ").append(std::to_string(counts[i]));
}

template <typename T>
void stats_histogram<T>::PrintSizes(std::string&, const T*, int32_t) {
  EXCEPT("stats_histogram::PrintSizes not implemented");
}

template <typename T>
void stats_histogram<T>::PrintTimes(std::string&, const T*, int32_t) {
  EXCEPT("stats_histogram::PrintTimes not implemented");
}

template class stats_histogram<int32_t>;
template class stats_histogram<int64_t>;
template class stats_histogram<double>;

}  // namespace quarlo
