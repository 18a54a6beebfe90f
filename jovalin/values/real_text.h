// Reals as the writers print them, in one of two printf styles, so that every
// text reads back as the same double.
//
// Each style first tries its traditional format (15 digits after the point in
// exponent form, 16 significant digits in general form) and keeps it whenever
// the text reads back exactly; only a double that would come back different
// (0.1 + 0.2, the largest double) is written with 17 significant digits in
// the same style. So every text that always read back is written byte for
// byte as before. In the general style, a double whose exact decimal value
// has at most 16 digits (and is at least 1E-04) gets that same text straight
// from its binary digits, without a conversion and a read-back.
#pragma once

#include <cstddef>

namespace jovalin {

enum class RealStyle {
  Exponent,  // "%1.15E": 2.5 is 2.500000000000000E+00
  General,   // "%.16G", with ".0" added when the text has none of ".Ee": 100.0
};

// The text of a finite, non-zero real. The buffer holds at least 32 bytes.
void FormatFiniteReal(double r, RealStyle style, char* buffer, std::size_t size);

}  // namespace jovalin
