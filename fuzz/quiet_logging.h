// Log lines of the code under fuzzing go nowhere, rather than to standard
// error or to a queue for an output that never comes.
#pragma once

#include "quarlo_utils/logging/dprintf.h"

namespace fuzz_support {

// Once per process; later calls do nothing.
inline void quiet_logging() {
  static const bool quiet = [] {
    quarlo::DebugOutputConfig discard;
    discard.path = "/dev/null";
    quarlo::dprintf_install_outputs(&discard, 1);
    return true;
  }();
  (void)quiet;
}

}  // namespace fuzz_support
