// Publish flags and probe kind codes shared by every statistics probe and the
// pool that publishes them. The same 32-bit word is stored with a pool entry
// and passed to a probe's publisher.
#pragma once

#include <cstdint>

namespace quarlo {

enum : int32_t {
  PUB_VALUE = 0x1,                // the lifetime value
  PUB_RECENT = 0x2,               // the recent (window or horizon) values
  PUB_SUMMARY_FORM = 0x7C,        // which attributes a summary publishes
  PUB_DEBUG_TEXT = 0x80,          // also a text dump of the probe's internals
  PUB_DECORATE = 0x100,           // recent attributes get names of their own
  PUB_LOAD_NAMES = 0x200,         // rate names: "...Seconds" becomes "...Load"
  PUB_LEVEL = 0x30000,            // publish level 0 to 3
  PUB_RECENT_ENTRY = 0x40000,     // pool filter: entry publishes recent values
  PUB_DEBUG_ENTRY = 0x80000,      // pool filter: debug entry
  PUB_CATEGORY = 0xF00000,        // pool filter: category bits
  PUB_NONZERO = 0x1000000,        // nothing while the probe's value is zero
  PUB_L_OPTION = 0x2000000,       // kept by the option parser only
  PUB_COUNT_RUNTIME = 0x4000000,  // summary probe: count under the name, sum as "Runtime"
};

// The level field of a flags word, already shifted into place.
constexpr int32_t PUB_LEVEL_1 = 0x10000;
constexpr int32_t PUB_LEVEL_3 = 0x30000;

// What a windowed probe publishes when called with flags 0.
constexpr int32_t PUB_WINDOWED_DEFAULT = PUB_VALUE | PUB_RECENT | PUB_DECORATE;
// What the moving averages publish when called with flags 0: the covered
// horizons under their own names, and for a rate its value too.
constexpr int32_t PUB_EMA_AVERAGE_DEFAULT = PUB_RECENT | PUB_DECORATE | PUB_LOAD_NAMES;
constexpr int32_t PUB_EMA_RATE_DEFAULT = PUB_VALUE | PUB_RECENT | PUB_DECORATE | PUB_LOAD_NAMES;

// Probe kind: the high byte names the probe class, the low byte the value type.
enum : int32_t {
  PROBE_KIND_VALUE_AND_PEAK = 0x0101,
  PROBE_KIND_SUMMARY_PROBE = 0x0206,
  PROBE_KIND_WINDOWED_SUMMARY = 0x0400,
  PROBE_KIND_WINDOWED_INT32 = 0x0401,
  PROBE_KIND_WINDOWED_INT64 = 0x0402,
  PROBE_KIND_WINDOWED_DOUBLE = 0x0406,
  PROBE_KIND_WINDOWED_HISTOGRAM_INT32 = 0x0501,  // class 0x05: windowed histograms
  PROBE_KIND_WINDOWED_HISTOGRAM_INT64 = 0x0502,
  PROBE_KIND_WINDOWED_HISTOGRAM_DOUBLE = 0x0506,
  PROBE_KIND_RUNTIME_PROBE = 0x0601,
  PROBE_KIND_EMA_AVERAGE_INT32 = 0x0901,
  PROBE_KIND_EMA_AVERAGE_DOUBLE = 0x0906,
  PROBE_KIND_EMA_RATE_INT32 = 0x0A01,
  PROBE_KIND_EMA_RATE_UINT64 = 0x0A04,  // low byte 0x04: unsigned 64-bit
  PROBE_KIND_EMA_RATE_DOUBLE = 0x0A06,
};

}  // namespace quarlo
