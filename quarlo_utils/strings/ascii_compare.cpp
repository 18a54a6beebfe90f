/*
 * Walks both texts in step, folding A-Z to lower case, until the bytes differ or both texts end.
 */
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {
inline int fold(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}
}  // namespace

int stricmp_ascii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = fold(*a);
    const int y = fold(*b);
    // Equal bytes that are zero mean both ended, so the difference returned is 0.
    if (x != y || x == 0) return x - y;
  }
}

int strnicmp_ascii(const char* a, const char* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    const int x = fold(*a);
    const int y = fold(*b);
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

}  // namespace quarlo
