// Probes looked up by name: the handler probes the tables make, the samples
// added to them, and what the loop adds to the block's own probes.
//
// A probe found by name is used only when it is of the kind the operation
// adds to; a probe of another kind under that name is left alone and
// logged, never treated as a probe of the wrong type.
#include <string>

#include "jovalin/values/value.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_daemon_core.V6/statistics/summary_views.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/edits/attr_name_sets.h"

namespace quarlo {

namespace {

MyString attribute_safe(const char* text) {
  MyString name(text ? text : "");
  make_attr_name_safe(name, '\0', false);
  return name;
}

void log_invalid_add(const char* name, int value, int32_t kind) {
  dprintf(D_ALWAYS, "AddToAnyProbe(%s) add of %d failed because of a 0x%x is invalid case\n", name,
          value, static_cast<unsigned>(kind));
}

// A windowed probe made by the pool, sized to the block's window.
template <class P>
P* new_windowed(StatisticsPool& pool, const char* name, const char* attr, int32_t flags,
                int32_t slots) {
  P* probe = pool.newProbe<P>(name, attr, flags);
  if (probe) probe->set_window_size(slots);
  return probe;
}

// A moving average or rate made by the pool with the block's horizons.
template <class P>
P* new_moving(StatisticsPool& pool, const char* name, const char* attr, int32_t flags,
              const classy_counted_ptr<stats_ema_config>& config) {
  P* probe = pool.newProbe<P>(name, attr, flags);
  if (probe) {
    probe->setConfig(config);
    probe->clear();
  }
  return probe;
}

// A summary of doubles owned by the pool, which unpublishes its attributes.
stats_summary_probe* new_summary(StatisticsPool& pool, const char* name, const char* attr,
                                 int32_t flags) {
  auto* probe = new stats_summary_probe();
  const stats_probe_ops& ops = stats_summary_probe::probe_ops();
  // The probe's own operation table fills the function slots except unpublish, which goes to
  // unpublish_summary_probe; ops.destroy lets the pool dispose of the object made with new here.
  pool.addProbeEntry(name, stats_summary_probe::probe_kind, probe, true, attr, flags, ops.publish,
                     unpublish_summary_probe, ops.advance, ops.clear, ops.set_window, ops.destroy);
  return probe;
}

}  // namespace

// The cast makes a negative number print in its unsigned 32-bit form: an unnamed command -1
// becomes "command 4294967295".
std::string command_statistics_name(int command) {
  if (const char* name = command_name_for(command)) return name;
  return "command " + std::to_string(static_cast<unsigned>(command));
}

// Finds or makes the probe called name. An existing one is returned whatever its kind, which is
// why the methods that add by name check the kind again. The low 16 bits choose the type and the
// whole value travels on as flags. Null comes back when statistics are off; an unlisted type ends
// in EXCEPT.
void* DaemonCoreStats::New(const char* category, const char* name, int kind_and_flags) {
  if (!enabled) return nullptr;
  if (!name) name = "";
  MyString attr;
  // Only the published attribute carries the category: category "Timer" and name "tick" give
  // DCTimer_tick, while the pool files the probe under plain "tick".
  attr.assignFormatted("DC%s_%s", category ? category : "", name);
  make_attr_name_safe(attr, '\0', false);
  if (void* existing = Pool.findProbe(name)) return existing;

  const int32_t flags = kind_and_flags;
  const char* a = attr.c_str();
  switch (kind_and_flags & 0xFFFF) {
    case 0x0400: return new_windowed<stats_windowed<int32_t>>(Pool, name, a, flags, windowSlots());
    case 0x0410:
    case 0x0420: return new_windowed<stats_windowed<int64_t>>(Pool, name, a, flags, windowSlots());
    // Clears bits 8 and 10 to 15, keeps the rest, then sets 0x4000200: a bare 0x0600 becomes
    // 0x4000200.
    case 0x0600: return new_summary(Pool, name, a, (flags & ~0xFD00) | 0x4000200);
    case 0x0620: return new_windowed<stats_runtime_probe>(Pool, name, a, flags, windowSlots());
    case 0x0900:
      return new_moving<stats_ema_average<int32_t>>(Pool, name, a, flags | 0x302, EmaConfig);
    case 0x0906:
      return new_moving<stats_ema_average<double>>(Pool, name, a, flags | 0x302, EmaConfig);
    case 0x0A00:
      return new_moving<stats_ema_rate<int32_t>>(Pool, name, a, flags | 0x303, EmaConfig);
    case 0x0A06: return new_moving<stats_ema_rate<double>>(Pool, name, a, flags | 0x303, EmaConfig);
    default: EXCEPT("unsupported probe type");
  }
}

// Returns the probe only when its stored kind equals kind, which is what makes the callers'
// static_casts from void* valid. An unknown name gives null silently; another kind gives null with
// a log line, the only use made of value.
void* DaemonCoreStats::probeOfKind(const char* name, int32_t kind, int value) {
  int32_t found_kind = 0;
  void* probe = Pool.findProbe(name, &found_kind);
  if (!probe) return nullptr;
  if (found_kind != kind) {
    log_invalid_add(name, value, found_kind);
    return nullptr;
  }
  return probe;
}

// Adds the seconds since start to an existing summary probe; unlike AddSample(), it makes none for
// an unknown name. The clock reading comes back even when nothing was added, so a caller can use
// it as the end time or the next start.
double DaemonCoreStats::AddRuntime(const char* name, double start) {
  const double now = hires_clock_seconds();
  if (enabled && name) {
    const double x = now - start;
    if (void* probe = probeOfKind(name, PROBE_KIND_SUMMARY_PROBE, jovalin::TruncateToInt32(x))) {
      add_to_summary_probe(probe, x);
    }
  }
  return now;
}

double DaemonCoreStats::AddRuntimeSample(const char* name, int flags, double start) {
  // Read before the lookup, so that finding or making the probe is not counted in the sample.
  const double now = hires_clock_seconds();
  if (enabled) AddSample(name, flags | 0x4000000, now - start);
  return now;
}

// Makes the summary on first use, and flags matter only then. The value is returned in every case,
// added or not.
double DaemonCoreStats::AddSample(const char* name, int flags, double value) {
  if (!enabled || !name) return value;
  void* probe = nullptr;
  if (Pool.findProbe(name)) {
    probe = probeOfKind(name, PROBE_KIND_SUMMARY_PROBE, jovalin::TruncateToInt32(value));
  } else {
    probe = new_summary(Pool, name, attribute_safe(name).c_str(), flags);
  }
  if (probe) add_to_summary_probe(probe, value);
  return value;
}

// Feeds a windowed summary: the seconds are wrapped in a one-sample stats_summary, because this
// window adds up whole summaries. A new probe is published as DC_Func plus the cleaned name, yet
// is looked up by the plain name.
void DaemonCoreStats::AddFunctionRuntime(const char* name, int flags, double seconds) {
  if (!enabled || !name) return;
  using Summary = stats_windowed<stats_summary>;
  Summary* probe = nullptr;
  if (Pool.findProbe(name)) {
    probe = static_cast<Summary*>(
        probeOfKind(name, Summary::probe_kind, jovalin::TruncateToInt32(seconds)));
  } else {
    const std::string attr = std::string("DC_Func") + attribute_safe(name).c_str();
    probe = new_windowed<Summary>(Pool, name, attr.c_str(), flags | 0x103, windowSlots());
  }
  if (!probe) return;
  stats_summary sample;
  sample.add(seconds);
  probe->add(sample);
}

// The stored kind picks the cast, so each case must keep its kind paired with the exact probe
// type. An unknown name is ignored without a log line.
void DaemonCoreStats::AddToAnyProbe(const char* name, int value) {
  if (!enabled || !name) return;
  int32_t kind = 0;
  void* probe = Pool.findProbe(name, &kind);
  if (!probe) return;
  switch (kind) {
    case PROBE_KIND_WINDOWED_INT32: static_cast<stats_windowed<int32_t>*>(probe)->add(value); break;
    case PROBE_KIND_WINDOWED_INT64: static_cast<stats_windowed<int64_t>*>(probe)->add(value); break;
    case PROBE_KIND_EMA_RATE_INT32: static_cast<stats_ema_rate<int32_t>*>(probe)->add(value); break;
    case PROBE_KIND_EMA_RATE_DOUBLE: static_cast<stats_ema_rate<double>*>(probe)->add(value); break;
    default: log_invalid_add(name, value, kind);
  }
}

void DaemonCoreStats::AddToProbe(const char* name, int value) {
  AddToProbe(name, static_cast<int64_t>(value));
}

void DaemonCoreStats::AddToProbe(const char* name, int64_t value) {
  if (!enabled || !name) return;
  int32_t kind = 0;
  void* probe = Pool.findProbe(name, &kind);
  if (!probe) return;
  if (kind == PROBE_KIND_WINDOWED_INT32) {
    static_cast<stats_windowed<int32_t>*>(probe)->add(static_cast<int32_t>(value));
  } else if (kind == PROBE_KIND_WINDOWED_INT64) {
    static_cast<stats_windowed<int64_t>*>(probe)->add(value);
  } else {
    log_invalid_add(name, static_cast<int>(value), kind);
  }
}

void DaemonCoreStats::AddToEmaRateProbe(const char* name, int value) {
  if (!enabled || !name) return;
  if (void* probe = probeOfKind(name, PROBE_KIND_EMA_RATE_INT32, value)) {
    static_cast<stats_ema_rate<int32_t>*>(probe)->add(value);
  }
}

// Charges the time since the previous mark to probe and returns the new mark. Chained calls split
// a stretch without gaps: marks 10.0, 10.2 and 10.5 add about 0.2 to one probe and 0.3 to the
// next.
double DaemonCoreStats::AddGroupTime(stats_windowed<double>& probe, double since) {
  const double now = hires_clock_seconds();
  if (enabled) probe.add(now - since);
  return now;
}

void DaemonCoreStats::Count(stats_windowed<int32_t>& probe, int32_t n) {
  if (enabled) probe.add(n);
}

// The peak only rises here: from zero, setting 5 and then 3 leaves value 3 and peak 5.
void DaemonCoreStats::SetValue(stats_value_and_peak& probe, int32_t value) {
  if (!enabled) return;
  probe.value = value;
  if (value > probe.peak) probe.peak = value;
}

void DaemonCoreStats::AddCycle(double seconds) {
  if (!enabled) return;
  stats_summary cycle;
  cycle.add(seconds);
  PumpCycle.add(cycle);
}

void DaemonCoreStats::CountCommand() {
  if (enabled) Commands.add(1);
}

}  // namespace quarlo
