/*
 * Draws 32-bit words from OpenSSL's generator, or from a test's source, after a seeding step that
 * runs once per process. The public functions differ only in how many bits of the word they keep.
 */
#include "quarlo_utils/secrets/get_random_num_secure.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

constexpr int kSeedBytes = 128;

// Process-wide, set on the main thread's first use.
int seed_count = 0;
SecureRandomSource byte_source = nullptr;

uint32_t random_word() {
  seed_secure_random();
  unsigned char bytes[4] = {0, 0, 0, 0};
  const int result = byte_source ? byte_source(bytes, 4) : RAND_bytes(bytes, 4);
  // RAND_bytes reports success as exactly 1, so 0 and -1 both end here; a test source must follow
  // the same rule.
  if (result != 1) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "no further detail";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    EXCEPT("Failed to draw secure random bytes: RAND_bytes() returned %d (%s)", result, reason);
  }
  // The first byte is the lowest: 01 02 00 00 gives 0x0201, or 513, on every platform.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

void seed_secure_random() {
  if (seed_count > 0) return;
  auto* buf = static_cast<unsigned char*>(malloc(kSeedBytes));
  ASSERT(buf);
  // The low byte of a nanosecond clock, sampled anew for every byte.
  for (int i = 0; i < kSeedBytes; ++i) {
    buf[i] = static_cast<unsigned char>(quarlo_platform::monotonic_nanoseconds() & 0xFF);
  }
  RAND_seed(buf, kSeedBytes);
  free(buf);
  ++seed_count;
}

// Clearing the top bit keeps the value within int, so it is never negative.
int secure_random_int() { return static_cast<int>(random_word() & 0x7FFFFFFFu); }

uint32_t secure_random_uint() { return random_word(); }

int secure_random_seed_count() { return seed_count; }

void set_secure_random_source_for_tests(SecureRandomSource source) { byte_source = source; }

}  // namespace quarlo
