// NaN and infinity tests by the platform's floating-point classification.
#pragma once

#include <cmath>

namespace jovalin {

inline bool IsNaN(double x) { return std::isnan(x); }

// -1 for negative infinity, 1 for positive infinity, 0 otherwise.
inline int IsInf(double x) { return std::isinf(x) ? (x < 0 ? -1 : 1) : 0; }

}  // namespace jovalin
