// The bytes this process holds on its heap right now, from the allocator's
// own accounting: the sanitizer's allocator in the sanitizer build, the C
// library's (small and mapped blocks) otherwise. Tests compare two readings
// to see how much a piece of work keeps.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLO_TEST_ASAN_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUARLO_TEST_ASAN_HEAP 1
#endif

#ifdef QUARLO_TEST_ASAN_HEAP
// The sanitizer allocator's own count (its interface header is not
// installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quarlo_test {

inline size_t heap_in_use() {
#ifdef QUARLO_TEST_ASAN_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quarlo_test
