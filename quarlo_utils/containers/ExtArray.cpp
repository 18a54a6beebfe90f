/*
 * Logs, then exits, so ExtArray goes on only with memory it got.
 */
#include "quarlo_utils/containers/ExtArray.h"

#include <cstdlib>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

void ext_array_out_of_memory() {
  dprintf(D_ALWAYS, "ExtArray: Out of memory\n");
  std::exit(1);
}

}  // namespace quarlo
