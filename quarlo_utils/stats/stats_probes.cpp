/*
 * Accumulates samples and writes summary, runtime and peak statistics into a record under names
 * built from one base name. The summary probe keeps running sums, from which average and deviation
 * are worked out at publishing, so no samples are stored. The runtime probe relies on two windowed
 * counters and publishes their totals and recent amounts. Flags of 0 are not replaced by a default
 * set here, unlike in the moving-average probes; the peak counter treats 0 as a case of its own.
 */
#include "quarlo_utils/stats/stats_probes.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/values/value.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

namespace quarlo {

void stats_summary_probe::add(double x) {
  count += 1.0;
  // The two tests are independent because the first sample has to set both extremes.
  if (x > max) max = x;
  if (x < min) min = x;
  sum += x;
  sum_sq += x * x;
}

double stats_summary_probe::std_dev() const {
  if (count <= 1) return min;
  // Samples 2, 4, 6 have sum 12 and sum of squares 56: (56 - 12 / 3 * 12) / 2 = 4, giving 2. With
  // nearly equal samples rounding can push the difference below 0; max lifts it to 0 before the
  // root.
  return std::sqrt(std::max(0.0, (sum_sq - sum / count * sum) / (count - 1)));
}

void stats_summary_probe::publish(jovalin::Jovalin& record, const char* name, int32_t flags) const {
  if ((flags & PUB_NONZERO) && count == 0) return;
  const std::string base = name ? name : "";
  if (flags & PUB_COUNT_RUNTIME) {
    record.SetAttrInt64(base.c_str(), jovalin::TruncateToInt64(count));
    record.SetAttrReal((base + "Runtime").c_str(), sum);
  } else {
    record.SetAttrReal((base + "Count").c_str(), count);
    record.SetAttrReal((base + "Sum").c_str(), sum);
  }
  // At level 3 an empty probe that gets this far is written with its starting values: 0 for Avg,
  // DBL_MAX for Min and Std, -DBL_MAX for Max.
  if (count > 0 || (flags & PUB_LEVEL) == PUB_LEVEL_3) {
    record.SetAttrReal((base + "Avg").c_str(), average());
    record.SetAttrReal((base + "Min").c_str(), min);
    record.SetAttrReal((base + "Max").c_str(), max);
    record.SetAttrReal((base + "Std").c_str(), std_dev());
  }
}

void stats_runtime_probe::publish(jovalin::Jovalin& record, const char* name, int32_t flags) const {
  // Both the total and the recent count must be 0 to skip; the runtimes are not looked at.
  if ((flags & PUB_NONZERO) && count.value == 0 && count.recent == 0) return;
  const std::string base = name ? name : "";
  record.SetAttrInt(base.c_str(), count.value);
  record.SetAttrInt((std::string("Recent") + base).c_str(), count.recent);
  record.SetAttrReal((base + "Runtime").c_str(), runtime.value);
  record.SetAttrRealJoined("Recent", (base + "Runtime").c_str(), runtime.recent);
}

void stats_runtime_probe::unpublish(jovalin::Jovalin& record, const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  record.DeleteAttr(std::string("Recent") + base);
  record.DeleteAttr(std::string("Recent") + base + "Runtime");
  record.DeleteAttr(base + "Runtime");
}

void stats_runtime_probe::publish_debug(jovalin::Jovalin& record, const char* name,
                                        int32_t flags) const {
  if (!check_attr_name_chars(name)) return;
  count.publish_debug(record, name, flags);
  runtime.publish_debug(record, (std::string(name) + "Runtime").c_str(), flags);
}

void stats_value_and_peak::publish(jovalin::Jovalin& record, const char* name,
                                   int32_t flags) const {
  const std::string base = name ? name : "";
  if (flags == 0 || (flags & PUB_VALUE)) record.SetAttrInt(base.c_str(), value);
  if (flags != 0 && !(flags & PUB_RECENT)) return;
  // With PUB_RECENT but not PUB_DECORATE the peak goes under the bare name, after the value if
  // PUB_VALUE is set as well.
  if (flags == 0 || (flags & PUB_DECORATE)) {
    record.SetAttrInt((base + "Peak").c_str(), peak);
  } else {
    record.SetAttrInt(base.c_str(), peak);
  }
}

void stats_value_and_peak::unpublish(jovalin::Jovalin& record, const char* name) const {
  const std::string base = name ? name : "";
  record.DeleteAttr(base);
  record.DeleteAttr(base + "Peak");
}

}  // namespace quarlo
