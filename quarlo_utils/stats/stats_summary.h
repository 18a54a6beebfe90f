// A running summary of samples (count, extremes, sum, sum of squares) and the
// attribute forms in which a summary is published into a record.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

struct stats_summary {
  int32_t count = 0;
  double max = -DBL_MAX;
  double min = DBL_MAX;
  double sum = 0;
  double sum_sq = 0;

  void add(double x);
  void merge(const stats_summary& other);
  void clear() { *this = stats_summary(); }
  // sum / count, or sum itself when there are no samples.
  double average() const;
  // With the n - 1 divisor, never below 0; min for fewer than two samples.
  double variance() const;
  double std_dev() const;
  // "%d M:%g m:%g S:%g s2:%g"
  std::string debug_text() const;
  bool operator==(const stats_summary&) const = default;
};

// Writes the summary under name in the form given by flags & PUB_SUMMARY_FORM
// (0 count, sum and statistics; 4 the sum as a 64-bit integer; 8 average with
// bounds; 12 count and runtime; 16 count and statistics). With nonzero set,
// attributes marked non-zero-only are skipped while their value is 0.
void publish_summary_form(jovalin::Jovalin& record, const char* name, const stats_summary& summary,
                          int32_t form, bool nonzero);
inline void publish_summary(jovalin::Jovalin& record, const char* name,
                            const stats_summary& summary) {
  publish_summary_form(record, name, summary, 0, false);
}

}  // namespace quarlo
