/*
 * Lets the pool treat two differently typed summaries alike. Adding tells them apart by address,
 * while the file-sync summary is published by copying it into a temporary stats_summary_probe, so
 * both share one publishing format.
 */
#include "quarlo_daemon_core.V6/statistics/summary_views.h"

#include <cfloat>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/stats/stats_probes.h"

namespace quarlo {

namespace {

stats_summary_probe summary_of_fsync(const FsyncStatistics& s) {
  stats_summary_probe probe;
  probe.count = s.count;
  probe.max = s.max;
  probe.min = s.min;
  probe.sum = s.sum;
  probe.sum_sq = s.sum_of_squares;
  return probe;
}

}  // namespace

void add_to_summary_probe(void* probe, double x) {
  // Must come before the cast below, which is valid only for the pool's own type.
  if (probe == &fsync_statistics) {
    FsyncStatistics& s = fsync_statistics;
    s.count += 1;
    if (x > s.max) s.max = x;
    if (x < s.min) s.min = x;
    s.sum += x;
    s.sum_of_squares += x * x;
    return;
  }
  static_cast<stats_summary_probe*>(probe)->add(x);
}

void unpublish_summary_probe(void*, jovalin::Jovalin& record, const char* name) {
  const std::string base = name ? name : "";
  // The publishing flags are not known here, so each possible attribute is deleted.
  record.DeleteAttr(base);
  for (const char* suffix : {"Runtime", "Count", "Sum", "Avg", "Min", "Max", "Std"}) {
    record.DeleteAttr(base + suffix);
  }
}

void publish_fsync_summary(void* probe, jovalin::Jovalin& record, const char* name, int32_t flags) {
  summary_of_fsync(*static_cast<const FsyncStatistics*>(probe)).publish(record, name, flags);
}

// The extremes restart at the far ends of the range, so the next sample replaces both.
void clear_fsync_summary(void* probe) {
  *static_cast<FsyncStatistics*>(probe) = {0, -DBL_MAX, DBL_MAX, 0, 0};
}

}  // namespace quarlo
