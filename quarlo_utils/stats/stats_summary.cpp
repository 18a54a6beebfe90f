/*
 * Folds samples into a count, extremes, a sum and a sum of squares, so no sample is stored and two
 * summaries can be merged. Average, variance and deviation are derived from those totals when
 * asked for. Publishing picks one attribute layout from the form bits and writes the totals and
 * derived figures into the record.
 */
#include "quarlo_utils/stats/stats_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/values/value.h"

namespace quarlo {

void stats_summary::add(double x) {
  ++count;
  if (x > max) max = x;
  if (x < min) min = x;
  sum += x;
  sum_sq += x * x;
}

void stats_summary::merge(const stats_summary& other) {
  if (other.count <= 0) return;
  count += other.count;
  max = std::max(max, other.max);
  min = std::min(min, other.min);
  sum += other.sum;
  sum_sq += other.sum_sq;
}

double stats_summary::average() const { return count > 0 ? sum / count : sum; }

// Samples 1, 2 and 3 give sum 6 and sum_sq 14, so the result is (14 - 6 / 3 * 6) / 2 = 1.
double stats_summary::variance() const {
  if (count <= 1) return min;
  // Rounding can take the difference just below 0 for equal samples.
  return std::max(0.0, (sum_sq - sum / count * sum) / (count - 1));
}

double stats_summary::std_dev() const { return count > 1 ? std::sqrt(variance()) : min; }

std::string stats_summary::debug_text() const {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%d M:%g m:%g S:%g s2:%g", count, max, min, sum, sum_sq);
  return buffer;
}

namespace {

std::string suffixed(const char* name, const char* suffix) {
  return std::string(name ? name : "") + suffix;
}

}  // namespace

void publish_summary_form(jovalin::Jovalin& record, const char* name, const stats_summary& summary,
                          int32_t form, bool nonzero) {
  const std::string base = name ? name : "";
  // Bits outside 0x7C are ignored, so form 13 selects case 12; a value without a case, such as 20,
  // writes nothing.
  switch (form & 0x7C) {
    case 0:
      record.InsertInt(suffixed(name, "Count"), summary.count);
      record.PutReal(suffixed(name, "Sum"), summary.sum);
      // Without samples the extremes still hold DBL_MAX and -DBL_MAX, which must not reach the
      // record.
      if (summary.count > 0) {
        record.PutReal(suffixed(name, "Avg"), summary.average());
        record.PutReal(suffixed(name, "Min"), summary.min);
        record.PutReal(suffixed(name, "Max"), summary.max);
        record.PutReal(suffixed(name, "Std"), summary.std_dev());
      }
      break;
    case 4: record.PutInt64(base, jovalin::TruncateToInt64(summary.sum)); break;
    case 8: {
      const double avg = summary.average();
      record.PutReal(base, avg);
      // Bounding by the average turns the starting extremes of an empty summary into 0 and 0,
      // which nonzero then leaves out.
      const double low = std::min(avg, summary.min);
      const double high = std::max(avg, summary.max);
      if (!nonzero || low != 0) record.PutReal(suffixed(name, "Min"), low);
      if (!nonzero || high != 0) record.PutReal(suffixed(name, "Max"), high);
      break;
    }
    case 12:
      record.InsertInt(base, summary.count);
      record.PutReal(suffixed(name, "Runtime"), summary.sum);
      break;
    case 16:
      record.InsertInt(suffixed(name, "Count"), summary.count);
      if (summary.count != 0) {
        record.PutReal(suffixed(name, "Avg"), summary.average());
        record.PutReal(suffixed(name, "Min"), summary.min);
        record.PutReal(suffixed(name, "Max"), summary.max);
      }
      break;
    default: break;
  }
}

}  // namespace quarlo
