// The fixed seeds that salt the password and token exchange's keys.
#pragma once

#include <cstddef>

namespace quarlo {

constexpr size_t kSeedLength = 256;

// Seed A into the first 256 bytes of salt_a (the salt of K), seed B into
// those of salt_b (the salt of K').
void fill_seeds(unsigned char* salt_a, unsigned char* salt_b);

}  // namespace quarlo
