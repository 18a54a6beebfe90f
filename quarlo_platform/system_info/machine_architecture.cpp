/*
 * Maps the machine name from uname to an architecture number through a table of exact and prefix
 * matches, with kUnknownProcessorArchitecture for a null name, an unlisted one or a failed uname.
 */
#include "quarlo_platform/system_info/machine_architecture.h"

#include <sys/utsname.h>

#include <cstring>

namespace quarlo_platform {

uint16_t processor_architecture_of_machine(const char* machine) {
  if (!machine) return kUnknownProcessorArchitecture;
  static const struct {
    const char* name;
    bool prefix;  // the name stands for every machine that begins with it
    uint16_t number;
  } kMachines[] = {
      {"x86_64", false, 9}, {"amd64", false, 9},  {"i386", false, 0},     {"i486", false, 0},
      {"i586", false, 0},   {"i686", false, 0},   {"aarch64", false, 12}, {"arm64", false, 12},
      {"arm", true, 5},     {"ia64", false, 6},   {"mips", true, 1},      {"alpha", false, 2},
      {"ppc", true, 3},     {"powerpc", true, 3}, {"sh", true, 4},
  };
  // The first match wins, so the exact arm64 entry must stay ahead of the arm prefix: "arm64"
  // gives 12, while "armv7l" passes it by and gives 5 through the prefix.
  for (const auto& entry : kMachines) {
    const bool match = entry.prefix
                           ? std::strncmp(machine, entry.name, std::strlen(entry.name)) == 0
                           : std::strcmp(machine, entry.name) == 0;
    if (match) return entry.number;
  }
  return kUnknownProcessorArchitecture;
}

uint16_t native_processor_architecture() {
  struct utsname names;
  if (uname(&names) != 0) return kUnknownProcessorArchitecture;
  return processor_architecture_of_machine(names.machine);
}

}  // namespace quarlo_platform
