// Comparisons that ignore the case of ASCII letters only, the same in every
// locale: letters are compared as lower case, other bytes as unsigned values.
#pragma once

#include <cstddef>

namespace quarlo {

// < 0, 0 or > 0 as a is before, equal to or after b.
int stricmp_ascii(const char* a, const char* b);
// The same over at most n characters.
int strnicmp_ascii(const char* a, const char* b, size_t n);

}  // namespace quarlo
