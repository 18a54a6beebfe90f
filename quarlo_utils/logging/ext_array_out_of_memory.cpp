// ExtArray's way out when memory runs out (declared in ExtArray.h): it logs,
// so it is defined with the logging, above the containers.
#include "quarlo_utils/containers/ExtArray.h"

#include <cstdlib>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

void ext_array_out_of_memory() {
  dprintf(D_ALWAYS, "ExtArray: Out of memory\n");
  std::exit(1);
}

}  // namespace quarlo
