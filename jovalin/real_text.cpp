#include "jovalin/real_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace jovalin {

namespace {

// The same text as "%1.*E" or "%.*G" (the conversions print as printf does in
// the "C" locale), with the exponent's letter in upper case.
void Print(double r, RealStyle style, int digits, char* buffer, std::size_t size) {
  char* const last = buffer + size - 3;  // room for ".0" and the NUL
  const std::to_chars_result result =
      style == RealStyle::Exponent
          ? std::to_chars(buffer, last, r, std::chars_format::scientific, digits - 1)
          : std::to_chars(buffer, last, r, std::chars_format::general, digits);
  char* end = result.ec == std::errc() ? result.ptr : buffer;
  *end = '\0';
  bool marked = false;  // holds one of ".Ee"
  for (char* p = buffer; p < end; ++p) {
    if (*p == 'e') *p = 'E';
    if (*p == '.' || *p == 'E') marked = true;
  }
  if (style == RealStyle::General && !marked) std::memcpy(end, ".0", 3);
}

bool ReadsBackAs(const char* text, double r) {
  double back = 0;
  const std::from_chars_result result = std::from_chars(text, text + std::strlen(text), back);
  if (result.ec != std::errc()) back = std::strtod(text, nullptr);
  return back == r;
}

}  // namespace

void FormatFiniteReal(double r, RealStyle style, char* buffer, std::size_t size) {
  Print(r, style, 16, buffer, size);
  // 17 significant digits always read back.
  if (!ReadsBackAs(buffer, r)) Print(r, style, 17, buffer, size);
}

}  // namespace jovalin
