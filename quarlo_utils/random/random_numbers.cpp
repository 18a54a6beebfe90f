/*
 * Every draw steps one shared 32-bit state; the random_ functions seed it first if nobody has,
 * while quarlo_rand() steps it as it stands.
 */
#include "quarlo_utils/random/random_numbers.h"
#include <cstdint>

#include <atomic>
#include <ctime>

#include "quarlo_platform/processes/processes.h"

namespace quarlo {

namespace {
std::atomic<unsigned> rand_state{1};
std::atomic<bool> seeded{false};

void seed_if_needed() {
  if (!seeded.load(std::memory_order_relaxed))
    seed_random(static_cast<int>(quarlo_platform::current_process_id()));
}
}  // namespace

void quarlo_srand(unsigned seed) { rand_state.store(seed, std::memory_order_relaxed); }

int quarlo_rand() {
  // Unsigned arithmetic wraps at 32 bits, which the generator relies on. From state 1, x becomes
  // 2745024 and the result is 41.
  const unsigned x = rand_state.load(std::memory_order_relaxed) * 214013u + 2531011u;
  rand_state.store(x, std::memory_order_relaxed);
  return static_cast<int>((x >> 16) & 0x7FFFu);
}

int seed_random(int seed) {
  if (seed == 0) seed = static_cast<int>(std::time(nullptr));
  quarlo_srand(static_cast<unsigned>(seed));
  seeded.store(true, std::memory_order_relaxed);
  return seed;
}

int random_int() {
  seed_if_needed();
  return quarlo_rand();
}

float random_fraction() {
  seed_if_needed();
  return static_cast<float>(quarlo_rand()) / 32768.0f;
}

double random_double() {
  seed_if_needed();
  // Two 15-bit draws make one 30-bit number; separate statements fix which draw is the high half.
  // The divisor is 32768 * 32768, so the result stays below 1.
  const double high = quarlo_rand();
  const double low = quarlo_rand();
  return (high * 32768.0 + low) / 1073741824.0;
}

unsigned random_uint() { return static_cast<unsigned>(random_double() * 4294967296.0); }

int random_period_jitter(int period) {
  // A period of 100 gives spread 10 and offsets -5 to 5. A period of 5 would give spread 0, so it
  // takes 4 and offsets -2 to 2.
  int spread = period / 10;
  if (spread <= 0) {
    if (period <= 0) return 0;
    spread = period - 1;
  }
  const int offset =
      static_cast<int>(random_fraction() * static_cast<float>(spread + 1)) - spread / 2;
  // In 64 bits: a period near the int limit plus its offset must not wrap.
  return static_cast<int64_t>(period) + offset <= 0 ? 0 : offset;
}

}  // namespace quarlo
