// Secure random numbers: the range of each form, one seeding per process,
// and a generator failure that ends the process instead of yielding a value.
#include "quarlo_utils/secrets/get_random_num_secure.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace quarlo;

TEST(SecureRandom, IntIsNeverNegativeAndUintUsesAllBits) {
  std::set<int> ints;
  bool top_bit_seen = false;
  for (int i = 0; i < 20000; ++i) {
    const int value = secure_random_int();
    ASSERT_GE(value, 0);
    ints.insert(value);
    if (secure_random_uint() & 0x80000000u) top_bit_seen = true;
  }
  // 20000 draws from 2^31 values: repeats are possible, a stuck generator not.
  EXPECT_GT(ints.size(), 19900u);
  EXPECT_TRUE(top_bit_seen);
}

TEST(SecureRandom, SeedsOncePerProcess) {
  EXPECT_EQ(secure_random_seed_count(), 0);
  secure_random_int();
  secure_random_uint();
  seed_secure_random();
  seed_secure_random();
  EXPECT_EQ(secure_random_seed_count(), 1);
}

int failing_source(unsigned char* buffer, int count) {
  for (int i = 0; i < count; ++i) buffer[i] = 0;
  return 0;
}

TEST(SecureRandomDeathTest, AFailingGeneratorEndsTheProcess) {
  for (auto draw : {+[] { (void)secure_random_int(); }, +[] { (void)secure_random_uint(); }}) {
    EXPECT_EXIT(
        {
          set_secure_random_source_for_tests(failing_source);
          draw();
        },
        testing::ExitedWithCode(4),
        "^ERROR \"Failed to draw secure random bytes: RAND_bytes\\(\\) returned 0 \\(no further "
        "detail\\)\" at line [0-9]+ in file quarlo_utils/secrets/get_random_num_secure\\.cpp\n$");
  }
}

}  // namespace
