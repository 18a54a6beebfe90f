// The wall clock as whole Unix seconds and the microseconds within them.
#pragma once

#include <cstdint>

namespace quarlo {

// Seconds since 1970-01-01 00:00:00 UTC; microseconds receives 0 ... 999999.
int64_t unix_time_usec(int& microseconds);

}  // namespace quarlo
