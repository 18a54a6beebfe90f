#include "quarlo_utils/ExtArray.h"

#include <cstdio>
#include <cstdlib>

namespace quarlo {

void ext_array_out_of_memory() {
  // Logging may itself need memory; the plain stream write does not.
  std::fputs("ExtArray: Out of memory\n", stderr);
  std::exit(1);
}

}  // namespace quarlo
