/*
 * Draws integers and reals from one shared state, so either call advances the other's sequence.
 */
#include "jovalin/functions/random.h"

#include <ctime>

namespace jovalin {

namespace {
uint32_t state = 1;
bool seeded = false;
}  // namespace

void SeedRandom(uint32_t seed) {
  state = seed;
  seeded = true;
}

int32_t RandomInteger() {
  if (!seeded) SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
  // Unsigned wraparound supplies the modulus; seed 1 gives state 2745024, then 41.
  state = state * 214013u + 2531011u;
  return static_cast<int32_t>((state >> 16) & 0x7FFF);
}

double RandomReal() { return RandomInteger() / 32767.0; }

}  // namespace jovalin
