// One-shot MD5 digests, with or without a key in front of the data.
//
// Each digest is a new malloc'd 16-byte block that the caller frees; the
// comparisons run in constant time.
#pragma once

#include <cstddef>

namespace quarlo {

unsigned char* md5_of(const void* data, size_t length);
// MD5 of the key bytes followed by the data.
unsigned char* md5_of_keyed(const void* data, size_t length, const unsigned char* key,
                            int key_length);
bool md5_matches(const unsigned char* expected, const void* data, size_t length);
bool md5_matches_keyed(const unsigned char* expected, const void* data, size_t length,
                       const unsigned char* key, int key_length);

// The same with a session key type (key_data(), key_length()).
template <typename Key>
requires requires(const Key& k) { k.key_data(); }
unsigned char* md5_of_keyed(const void* data, size_t length, const Key& key) {
  return md5_of_keyed(data, length, key.key_data(), key.key_length());
}
template <typename Key>
requires requires(const Key& k) { k.key_data(); }
bool md5_matches_keyed(const unsigned char* expected, const void* data, size_t length,
                       const Key& key) {
  return md5_matches_keyed(expected, data, length, key.key_data(), key.key_length());
}

}  // namespace quarlo
