// The fixed seeds that salt the password and token exchange's keys, and
// the sizes of its key material.
#pragma once

#include <cstddef>

#include "quarlo_io/auth/password/auth_passwd.h"

namespace quarlo {

constexpr size_t kSeedLength = 256;
constexpr int kChallenge = Quarlo_Auth_Passwd::kChallengeLength;
// Room for any digest the exchange computes.
constexpr int kHashBuffer = 64;
// The length of the key that signs tokens.
constexpr size_t kTokenKeyLength = 32;

// Seed A into the first 256 bytes of salt_a (the salt of K), seed B into
// those of salt_b (the salt of K').
void fill_seeds(unsigned char* salt_a, unsigned char* salt_b);

}  // namespace quarlo
