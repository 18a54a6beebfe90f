// Unpredictable numbers from the cryptographic generator, seeded once per
// process with timing noise on top of what the generator gathers itself.
//
// A generator that fails never yields a value: the process ends through
// fatal_error, since these numbers guard message ids and session secrets and
// callers have no failure result to test.
#pragma once

#include <cstdint>

namespace quarlo {

// Seeds the generator on the first call; later calls do nothing.
void seed_secure_random();

// 31 random bits (0 ... 2147483647) and 32 random bits.
int secure_random_int();
uint32_t secure_random_uint();

// For tests: how many times the generator was seeded in this process, and
// a replacement for the byte source (RAND_bytes form; nullptr restores it).
int secure_random_seed_count();
using SecureRandomSource = int (*)(unsigned char* buffer, int count);
void set_secure_random_source_for_tests(SecureRandomSource source);

}  // namespace quarlo
