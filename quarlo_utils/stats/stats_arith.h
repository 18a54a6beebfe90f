// Adding and subtracting probe values. Integer counters wrap as
// two's-complement values (the arithmetic runs unsigned, so it never
// overflows); a summary "adds" by merging.
#pragma once

#include <cstdint>

#include "quarlo_utils/stats/stats_summary.h"

namespace quarlo {

inline int32_t stats_plus(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int64_t stats_plus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline double stats_plus(double a, double b) { return a + b; }
inline stats_summary stats_plus(stats_summary a, const stats_summary& b) {
  a.merge(b);
  return a;
}

inline int32_t stats_minus(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int64_t stats_minus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline double stats_minus(double a, double b) { return a - b; }

template <typename T>
void stats_accumulate(T& acc, const T& x) {
  acc = stats_plus(acc, x);
}

}  // namespace quarlo
