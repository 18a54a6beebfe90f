/*
 * Turns the host's processor architecture number into a fixed name, using the number as an index
 * into a table.
 */
#include "quarlo_sysapi/architecture.h"

#include "quarlo_platform/system_info/machine_architecture.h"

namespace quarlo {

const char* sysapi_arch_name_for(uint16_t architecture) {
  static const char* const kNames[] = {"INTEL", "MIPS",    "ALPHA", "PPC",    "SHX",          "ARM",
                                       "IA64",  "ALPHA64", "MSIL",  "X86_64", "IA32_ON_WIN64"};
  // The last index is 10, so 11 already gives "unknown".
  if (architecture >= sizeof(kNames) / sizeof(kNames[0])) return "unknown";
  return kNames[architecture];
}

const char* sysapi_arch_name() {
  return sysapi_arch_name_for(quarlo_platform::native_processor_architecture());
}

}  // namespace quarlo
