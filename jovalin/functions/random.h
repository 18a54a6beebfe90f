// The library's own 15-bit pseudo-random generator.
//
// x = x * 214013 + 2531011 (mod 2^32), result (x >> 16) & 0x7FFF. The first
// draw in the process seeds it from the current time unless SeedRandom was
// called first. It is separate from the C library's generator and from the
// runtime's own.
#pragma once

#include <cstdint>

namespace jovalin {

// Sets the generator's state as the C library's srand does.
void SeedRandom(uint32_t seed);
// 0 to 32767.
int32_t RandomInteger();
// RandomInteger() / 32767.0: 0 to 1 inclusive.
double RandomReal();

}  // namespace jovalin
