/*
 * Turns random key bytes into the hexadecimal text of a connect id.
 */
#include "rlb/protocol/connect_id.h"

#include <cstdio>
#include <cstdlib>

#include "quarlo_io/crypto/crypt_key_utils.h"

namespace quarlo {

std::string make_rlb_connect_id() {
  constexpr int kRandomBytes = 20;
  unsigned char* bytes = crypt_random_key(kRandomBytes);
  if (!bytes) return std::string();
  std::string id;
  id.reserve(2 * kRandomBytes);
  for (int i = 0; i < kRandomBytes; ++i) {
    // Two digits and the terminating null.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    id += pair;
  }
  // The caller owns the key buffer, which is released with free, not delete.
  std::free(bytes);
  return id;
}

}  // namespace quarlo
