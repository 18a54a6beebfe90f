/*
 * Wraps OpenSSL's HMAC and HKDF behind plain pointers and lengths. Both functions first reject
 * null pointers that come with a nonzero length and lengths an int cannot hold, then make the
 * OpenSSL calls and turn a failure into a zero digest length or -1. They keep no state between
 * calls.
 */
#include "quarlo_io/crypto/hmac_functions.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

namespace quarlo {

void hmac_sha1(const unsigned char* data, size_t data_length, const unsigned char* key,
               size_t key_length, unsigned char* out, unsigned int* out_length) {
  *out_length = 0;
  // A larger size_t would change its value in the cast to int below.
  constexpr size_t kMaxKeyLength = 0x7FFFFFFF;  // OpenSSL takes an int key length
  if (!out || key_length > kMaxKeyLength || (!key && key_length > 0) ||
      (!data && data_length > 0)) {
    return;
  }
  // Gives OpenSSL a real address for an empty key or empty data, with length 0, so the byte itself
  // is not hashed.
  static const unsigned char kEmpty = 0;
  if (HMAC(EVP_sha1(), key ? key : &kEmpty, static_cast<int>(key_length), data ? data : &kEmpty,
           data_length, out, out_length) == nullptr) {
    *out_length = 0;
  }
}

int hkdf_sha256(const unsigned char* key, size_t key_length, const unsigned char* salt,
                size_t salt_length, const unsigned char* info, size_t info_length,
                unsigned char* out, size_t out_length) {
  if (!out || (!key && key_length > 0) || (!salt && salt_length > 0) ||
      (!info && info_length > 0)) {
    return -1;
  }
  constexpr size_t kMaxLength = 0x7FFFFFFF;  // OpenSSL takes int lengths
  if (key_length > kMaxLength || salt_length > kMaxLength || info_length > kMaxLength) return -1;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  if (!context) return -1;
  // Goes in as the room in out and comes back as the number of bytes written, hence the comparison
  // at the end of the chain.
  size_t length = out_length;
  // The init has to come before the settings, and the derive after them; the chain stops at the
  // first failure. HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes, so a longer request
  // ends in -1.
  if (EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      // No salt is HKDF's salt of zeros, which OpenSSL supplies itself.
      (salt_length > 0 &&
       EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt, static_cast<int>(salt_length)) <= 0) ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), key, static_cast<int>(key_length)) <= 0 ||
      (info_length > 0 &&
       EVP_PKEY_CTX_add1_hkdf_info(context.get(), info, static_cast<int>(info_length)) <= 0) ||
      EVP_PKEY_derive(context.get(), out, &length) <= 0 || length != out_length) {
    return -1;
  }
  return 0;
}

}  // namespace quarlo
