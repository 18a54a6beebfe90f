// The processor architecture of the running machine, as a number in the
// runtime's architecture numbering (0 Intel x86, 1 MIPS, 2 Alpha, 3 PowerPC,
// 4 SuperH, 5 ARM, 6 Itanium, 7 Alpha 64, 8 MSIL, 9 x86-64, 10 IA-32 on a
// 64-bit system, 12 ARM 64-bit), read from the host's machine name (uname).
#pragma once

#include <cstdint>

namespace quarlo_platform {

// A machine the numbering has no entry for.
constexpr uint16_t kUnknownProcessorArchitecture = 0xFFFF;

// The number for the running machine.
uint16_t native_processor_architecture();

// The number for a machine name as uname gives it ("x86_64", "aarch64" ...).
uint16_t processor_architecture_of_machine(const char* machine);

}  // namespace quarlo_platform
