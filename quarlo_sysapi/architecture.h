// The processor architecture's name.
#pragma once

#include <cstdint>

namespace quarlo {

// The running machine's architecture name, asked of the host on every call.
const char* sysapi_arch_name();

// The name for an architecture number: 0 "INTEL" ... 9 "X86_64",
// 10 "IA32_ON_WIN64"; any number above 10 gives "unknown".
const char* sysapi_arch_name_for(uint16_t architecture);

}  // namespace quarlo
