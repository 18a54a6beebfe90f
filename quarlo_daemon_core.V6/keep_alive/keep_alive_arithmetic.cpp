/*
 * Pure integer arithmetic: each result feeds the next, from hang time to send period to message
 * time-out.
 */
#include "quarlo_daemon_core.V6/keep_alive/keep_alive_arithmetic.h"

#include <algorithm>
#include <cstdint>

namespace quarlo {

int keep_alive_announced_hang_time(int configured, int jitter) {
  const int64_t sum = static_cast<int64_t>(configured) + jitter;
  return static_cast<int>(std::min<int64_t>(sum, INT32_MAX));
}

// A hang time of 90 gives 0, raised to 1.
int keep_alive_send_period(int max_hang_time) { return std::max(max_hang_time / 3 - 30, 1); }

int keep_alive_message_timeout(int send_period) { return std::max(send_period / 3, 60); }

}  // namespace quarlo
