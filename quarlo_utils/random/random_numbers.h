// The runtime's process-wide pseudo-random source.
//
// A 15-bit linear congruential generator with the classic srand/rand
// contract (values 0 ... 32767), seeded once per process: the first use
// seeds it with the process id unless seed_random() was called. It is the
// runtime's own, independent of the C library's rand() state. No locks: the
// sequence is shared by every thread of the process.
#pragma once

namespace quarlo {

// The raw generator: x = x * 214013 + 2531011, result (x >> 16) & 0x7FFF.
void quarlo_srand(unsigned seed);
int quarlo_rand();

// Seeds the source (0 means the current time in seconds) and returns the
// seed used.
int seed_random(int seed);

int random_int();         // 0 ... 32767
float random_fraction();  // [0, 1)
double random_double();   // [0, 1), 30 bits
unsigned random_uint();   // random_double() scaled to 32 bits

// An offset to add to a periodic timer of `period` seconds so that many
// processes do not fire together: within about a tenth of the period either
// way, and never one that makes the period zero or negative.
int random_period_jitter(int period);

}  // namespace quarlo
