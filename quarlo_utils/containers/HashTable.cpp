/*
 * Turns keys into 64-bit values that HashTable reduces modulo its bucket count. Equal keys must
 * hash alike; unequal ones may collide, and == tells them apart.
 */
#include "quarlo_utils/containers/HashTable.h"

namespace quarlo {

uint64_t hash_int(const int& key) {
  // Widened before negating because -INT_MIN does not fit an int; -5 and 5 both give 5.
  return static_cast<uint64_t>(key < 0 ? -static_cast<int64_t>(key) : key);
}

uint64_t hash_long(const int32_t& key) {
  return static_cast<uint64_t>(key < 0 ? -static_cast<int64_t>(key) : key);
}

uint64_t hash_int_pair(const std::pair<int, int>& key) {
  return static_cast<uint64_t>(static_cast<int64_t>(key.second) * 19 + key.first);
}

uint64_t hash_uint(const unsigned int& key) { return key; }

uint64_t hash_uint64(const uint64_t& key) { return (key & 0xFFFFFFFFu) + (key >> 32); }

uint64_t hash_string(const char* text) {
  uint64_t h = 0;
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h = h * 33 + *p;
  }
  return h;
}

uint64_t hash_string_nocase(const char* text) {
  uint64_t h = 0;
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41), but also '{' into '[', so those collide
    // too.
    h = h * 33 + (*p & 0xDFu);
  }
  return h;
}

uint64_t hash_std_string(const std::string& key) { return hash_string(key.c_str()); }

uint64_t hash_pointer(const void* address) {
  const uint64_t bits = reinterpret_cast<uintptr_t>(address);
  return (bits >> 32) + (bits & 0xFFFFFFFFu);
}

}  // namespace quarlo
