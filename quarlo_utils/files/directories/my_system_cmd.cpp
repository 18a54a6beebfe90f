#include "quarlo_utils/files/directories/my_system_cmd.h"

#include <cstdio>

#include "quarlo_platform/processes/processes.h"

namespace quarlo {

int my_system_cmd(const char* const argv[]) {
  // The child inherits our stdio buffers' pending output otherwise.
  std::fflush(nullptr);
  return quarlo_platform::run_program_and_wait(argv);
}

}  // namespace quarlo
