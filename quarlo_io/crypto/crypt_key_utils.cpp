/*
 * Makes key material at random, from a text or from a secret, and computes padded lengths. A
 * hexadecimal key is built from a binary one, whose bytes come through crypt_random_bytes from the
 * current source, so replacing that source changes both. A failure of the source or of the
 * derivation frees the block and reaches the caller as null, while running out of memory stops at
 * an ASSERT.
 */
#include "quarlo_io/crypto/crypt_key_utils.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/random/random_numbers.h"

namespace quarlo {

namespace {

// RAND_bytes can also report failure as -1, which the callers' test for zero would take for
// success, so the result is narrowed to 1 or 0.
int openssl_random_bytes(unsigned char* out, int length) {
  return RAND_bytes(out, length) == 1 ? 1 : 0;
}

CryptRandomSource g_random_source = openssl_random_bytes;
bool g_generator_stirred = false;

// Mixes 128 bytes of the runtime's own numbers into OpenSSL's generator,
// once per process; it adds to the generator's own seeding, never replaces it.
void stir_generator_once() {
  if (g_generator_stirred) return;
  g_generator_stirred = true;
  unsigned char* buf = static_cast<unsigned char*>(malloc(128));
  ASSERT(buf);
  for (int i = 0; i < 128; ++i) buf[i] = static_cast<unsigned char>(random_int());
  RAND_seed(buf, 128);
  free(buf);
}

const unsigned char kDeriveSalt[] = {'t', 'o', 'l', 'v', 'e', 'x', 'a', 'r'};
const unsigned char kDeriveInfo[] = {'k', 'e', 'y', 'g', 'e', 'n'};

}  // namespace

CryptRandomSource set_crypt_random_source(CryptRandomSource source) {
  CryptRandomSource old = g_random_source;
  g_random_source = source ? source : openssl_random_bytes;
  return old;
}

bool crypt_random_source_replaced() { return g_random_source != openssl_random_bytes; }

int crypt_random_bytes(unsigned char* out, int length) {
  if (!out || length < 0) return 0;
  if (length == 0) return 1;
  stir_generator_once();
  return g_random_source(out, length);
}

unsigned char* crypt_random_key(int n) {
  if (n < 0) return nullptr;
  // malloc(0) may return null, which the ASSERT would take for lack of memory, so an empty key
  // still gets one byte.
  unsigned char* key = static_cast<unsigned char*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
  ASSERT(key);
  if (!crypt_random_bytes(key, n)) {
    free(key);
    return nullptr;
  }
  return key;
}

char* crypt_random_hex_key(int n) {
  // Keeps 2 * n + 1 within an int: the largest n, 1073741823, gives exactly 2147483647.
  if (n < 0 || n > (INT_MAX - 1) / 2) return nullptr;
  unsigned char* bytes = crypt_random_key(n);
  if (!bytes) return nullptr;
  char* hex = static_cast<char*>(malloc(static_cast<size_t>(2 * n + 1)));
  ASSERT(hex);
  // The size 3 covers two digits and a NUL, which the next pair overwrites; byte 10 becomes "0a".
  for (int i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  hex[2 * n] = '\0';
  free(bytes);
  return hex;
}

unsigned char* crypt_hash_key_text(const char* text) {
  if (!text) text = "";
  return md5_of(text, strlen(text));
}

unsigned char* crypt_derive_key(const unsigned char* secret, int secret_length, int n) {
  if (!secret || secret_length < 0 || n < 1) return nullptr;
  unsigned char* key = static_cast<unsigned char*>(malloc(static_cast<size_t>(n)));
  ASSERT(key);
  if (hkdf_sha256(secret, static_cast<size_t>(secret_length), kDeriveSalt, sizeof(kDeriveSalt),
                  kDeriveInfo, sizeof(kDeriveInfo), key, static_cast<size_t>(n)) != 0) {
    free(key);
    return nullptr;
  }
  return key;
}

int crypt_padded_length(int length, int block) {
  // A block below 1 leaves the length as it is and avoids a division by zero. With block 8, length
  // 13 gives 16 and length 16 gives 24.
  if (block < 1) return length;
  return length + block - (length % block);
}

}  // namespace quarlo
