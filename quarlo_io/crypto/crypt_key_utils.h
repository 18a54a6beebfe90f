// Key utilities: random keys, hexadecimal random keys, a key from the MD5
// of a text, a key derived with HKDF, and block padding.
//
// Every returned block is malloc'd and the caller's to free.
#pragma once

#include <cstddef>

namespace quarlo {

// n random bytes, or null when the generator fails (callers handle null).
// The first call of the process first stirs 128 bytes of the runtime's own
// random numbers into the generator.
unsigned char* crypt_random_key(int n);
// n random bytes as 2n lower-case hexadecimal digits and a NUL; null when
// the generator fails.
char* crypt_random_hex_key(int n);
// The 16-byte MD5 digest of the text's bytes up to its NUL.
unsigned char* crypt_hash_key_text(const char* text);
// n bytes of HKDF-SHA256 over the secret with the salt "tolvexar" and the
// info "keygen"; null on failure.
unsigned char* crypt_derive_key(const unsigned char* secret, int secret_length, int n);
// The next multiple of block above length (a whole block more when length
// already is one).
int crypt_padded_length(int length, int block);

// Every random key and IV base comes from here: 1 when all length bytes were
// filled, else 0. The source is OpenSSL's generator; a test may put another
// in its place (null puts the generator back). Returns the previous source.
using CryptRandomSource = int (*)(unsigned char* out, int length);
CryptRandomSource set_crypt_random_source(CryptRandomSource source);
// Whether a test has put another source in the generator's place.
bool crypt_random_source_replaced();
int crypt_random_bytes(unsigned char* out, int length);

}  // namespace quarlo
