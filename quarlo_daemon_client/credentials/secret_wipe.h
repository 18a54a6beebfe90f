// Overwrites secrets (received credential bytes, passwords) before their
// memory goes back to the allocator, in a way the optimiser cannot drop.
#pragma once

#include <string.h>

#include <cstdlib>

namespace quarlo {

inline void wipe_bytes(void* bytes, size_t length) {
  if (bytes && length > 0) explicit_bzero(bytes, length);
}

// Wipes a NUL-terminated malloc'd text and frees it; null is fine.
inline void wipe_and_free_text(char* text) {
  if (text) wipe_bytes(text, strlen(text));
  free(text);
}

}  // namespace quarlo
