#include "jovalin/real_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace jovalin {

namespace {

void Print(double r, RealStyle style, int digits, char* buffer, std::size_t size) {
  if (style == RealStyle::Exponent) {
    std::snprintf(buffer, size, "%1.*E", digits - 1, r);
  } else {
    std::snprintf(buffer, size, "%.*G", digits, r);
    if (!std::strpbrk(buffer, ".Ee")) std::strncat(buffer, ".0", size - std::strlen(buffer) - 1);
  }
}

}  // namespace

void FormatFiniteReal(double r, RealStyle style, char* buffer, std::size_t size) {
  Print(r, style, 16, buffer, size);
  // The readers convert with strtod; 17 significant digits always suffice.
  if (std::strtod(buffer, nullptr) != r) Print(r, style, 17, buffer, size);
}

}  // namespace jovalin
