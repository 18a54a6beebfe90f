// Time bounds that follow the machine's speed: a bound holds as written
// where a yardstick (the same work against an unloaded peer, measured just
// before and after) takes its quiet time, and grows in proportion where the
// yardstick takes longer. A peer held up for good still fails it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quarlo_test {

inline int64_t bound_on_this_machine_ms(int64_t bound_ms, int64_t quiet_yardstick_ms,
                                        int64_t yardstick_before_ms,
                                        int64_t yardstick_after_ms) {
  const int64_t yardstick =
      std::max({quiet_yardstick_ms, yardstick_before_ms, yardstick_after_ms});
  return bound_ms * yardstick / quiet_yardstick_ms;
}

}  // namespace quarlo_test
