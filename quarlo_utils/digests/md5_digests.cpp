// MD5 is reached through OpenSSL's low-level calls, which 3.0 marks as
// deprecated; this unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarlo_utils/digests/md5_digests.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <cstdlib>

#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

unsigned char* md5_of(const void* data, size_t length) {
  unsigned char* digest = static_cast<unsigned char*>(malloc(MD5_DIGEST_LENGTH));
  ASSERT(digest);
  MD5(static_cast<const unsigned char*>(data), length, digest);
  return digest;
}

unsigned char* md5_of_keyed(const void* data, size_t length, const unsigned char* key,
                            int key_length) {
  unsigned char* digest = static_cast<unsigned char*>(malloc(MD5_DIGEST_LENGTH));
  ASSERT(digest);
  MD5_CTX context;
  MD5_Init(&context);
  // The key goes in ahead of the data, giving the same 16 bytes as a DigestMac with that key. With
  // a null key or a length of 0 or less the result equals that of md5_of().
  if (key && key_length > 0) MD5_Update(&context, key, static_cast<size_t>(key_length));
  MD5_Update(&context, data, length);
  MD5_Final(digest, &context);
  // The context lives on the stack and has absorbed the key, so it is wiped before returning.
  OPENSSL_cleanse(&context, sizeof(context));
  return digest;
}

namespace {

// Takes ownership of computed and frees it on both outcomes, so the callers can pass a new digest
// straight in. A null expected counts as a mismatch.
bool same_digest(const unsigned char* expected, unsigned char* computed) {
  const bool equal = expected && CRYPTO_memcmp(expected, computed, MD5_DIGEST_LENGTH) == 0;
  free(computed);
  return equal;
}

}  // namespace

bool md5_matches(const unsigned char* expected, const void* data, size_t length) {
  return same_digest(expected, md5_of(data, length));
}

bool md5_matches_keyed(const unsigned char* expected, const void* data, size_t length,
                       const unsigned char* key, int key_length) {
  return same_digest(expected, md5_of_keyed(data, length, key, key_length));
}

}  // namespace quarlo
