// The keyed-hash functions of the security layer.
#pragma once

#include <cstddef>

namespace quarlo {

// HMAC-SHA1 of data under key into out, which must hold 20 bytes (the
// longest digest any caller asks for fits the 64-byte buffers they pass);
// out_length receives the digest length, 0 when the hash could not be made.
void hmac_sha1(const unsigned char* data, size_t data_length, const unsigned char* key,
               size_t key_length, unsigned char* out, unsigned int* out_length);

// HKDF with SHA-256 (extract and expand) over key, salt and info into
// out_length bytes of out. 0 on success, -1 when any step fails.
int hkdf_sha256(const unsigned char* key, size_t key_length, const unsigned char* salt,
                size_t salt_length, const unsigned char* info, size_t info_length,
                unsigned char* out, size_t out_length);

}  // namespace quarlo
