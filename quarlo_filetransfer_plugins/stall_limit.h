// How long a transfer may move no byte before the attempt is given up.
#pragma once

namespace quarlo {

// 60 seconds, the attempt's connect time-out; libcurl ends an attempt that
// moves less than a byte a second for that long with CURLE_OPERATION_TIMEDOUT.
// Test builds of the program read a shorter limit from
// QUARLO_TEST_STALL_SECONDS, so that stalls can be tested in seconds.
long stall_limit_seconds();

}  // namespace quarlo
