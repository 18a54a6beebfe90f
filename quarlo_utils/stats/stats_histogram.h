// A histogram: counts of samples by the bucket an ascending table of levels
// puts them in. counts[i] is the number of samples below levels[i] and not
// below levels[i - 1]; counts[level_count] those at or above the last level.
//
// The level table is not owned: histograms that are added together point at
// one table, and merging insists on that very table. Counters are 32-bit and
// wrap. A histogram without levels counts nothing.
//
// Copying assigns (see assign): a histogram assigned from one without levels
// keeps its levels with its counters zeroed, which is how a ring of
// histograms empties a slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarlo {

template <typename T>
class stats_histogram {
 public:
  stats_histogram() = default;
  // With a level table of count levels (none when table is null).
  stats_histogram(const T* table, int32_t count) { adopt_levels(table, count); }
  stats_histogram(const stats_histogram& other) { assign(other); }
  stats_histogram& operator=(const stats_histogram& other) {
    assign(other);
    return *this;
  }

  bool has_levels() const { return level_count > 0; }
  // Takes table (count > 0 levels) when this histogram has none yet; false
  // and no change otherwise.
  bool adopt_levels(const T* table, int32_t count);
  // Counts x in its bucket (a NaN lands in bucket 0); returns x.
  T add(T x);
  // Every counter to 0, the levels kept.
  void clear();
  // This histogram's counters become other's. Other without levels zeroes
  // them; a histogram without levels takes other's table. Different numbers
  // or values of levels are fatal.
  void assign(const stats_histogram& other);
  // Adds other's counters. Other without levels adds nothing; a histogram
  // without levels takes other's table first. Different numbers of levels or
  // different tables (as pointers) are fatal.
  void merge(const stats_histogram& other);
  // "c0, c1, ..." in decimal; nothing without levels.
  void append_counts(std::string& text) const;
  std::string counts_text() const {
    std::string text;
    append_counts(text);
    return text;
  }

  // Level lists are not printed back: both end the process.
  [[noreturn]] static void PrintSizes(std::string& text, const T* table, int32_t count);
  [[noreturn]] static void PrintTimes(std::string& text, const T* table, int32_t count);

  int32_t level_count = 0;
  const T* levels = nullptr;
  std::unique_ptr<int32_t[]> counts;  // level_count + 1 when there are levels
};

extern template class stats_histogram<int32_t>;
extern template class stats_histogram<int64_t>;
extern template class stats_histogram<double>;

}  // namespace quarlo
