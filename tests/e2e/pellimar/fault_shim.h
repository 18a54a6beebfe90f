// The run options that preload the I/O fault shim (tests/support/
// io_fault_shim) into the plugin: the faults its variables name, beside the
// waits between tries cut to a thousandth, so that 21 tries take a fraction
// of a second.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quarlo_test {

inline RunOptions with_fault_shim(const std::vector<std::string>& env) {
  RunOptions options;
  // A run that waited on a server or a retry schedule is cut off long before
  // the 60 s stall or the 210 s of waits the shim shortens.
  options.timeout_seconds = 30;
  const char* asan = getenv("ASAN_OPTIONS");
  options.set_env = {std::string("LD_PRELOAD=") + QUARLO_IO_FAULT_SHIM,
                     "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                         "verify_asan_link_order=0",
                     "QUARLO_FAULT_SLEEP_DIVISOR=1000"};
  options.set_env.insert(options.set_env.end(), env.begin(), env.end());
  return options;
}

}  // namespace quarlo_test
