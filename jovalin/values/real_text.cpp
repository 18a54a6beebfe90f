#include "jovalin/values/real_text.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// The general style of a double whose exact decimal value has at most 16
// significant digits and lies at or above 1E-04: "%.16G" prints that value
// unrounded in fixed notation, which is written here from the binary digits
// without a conversion. False, with nothing written, for any other double.
bool PrintExactGeneral(double r, char* buffer, std::size_t size) {
  static constexpr uint64_t kPowersOfFive[] = {1ull,
                                               5ull,
                                               25ull,
                                               125ull,
                                               625ull,
                                               3125ull,
                                               15625ull,
                                               78125ull,
                                               390625ull,
                                               1953125ull,
                                               9765625ull,
                                               48828125ull,
                                               244140625ull,
                                               1220703125ull,
                                               6103515625ull,
                                               30517578125ull,
                                               152587890625ull,
                                               762939453125ull,
                                               3814697265625ull,
                                               19073486328125ull,
                                               95367431640625ull,
                                               476837158203125ull,
                                               2384185791015625ull};
  constexpr uint64_t kSixteenDigits = 10000000000000000ull;
  const uint64_t bits = std::bit_cast<uint64_t>(r);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0 || biased == 0x7FF) return false;  // subnormal, infinite or NaN
  uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  int exponent = biased - 1075;  // |r| = mantissa * 2^exponent
  const int zeros = std::countr_zero(mantissa);
  mantissa >>= zeros;
  exponent += zeros;
  uint64_t digits;  // |r| = digits / 10^fraction, exactly
  int fraction = 0;
  if (exponent >= 0) {
    if (exponent > 10) return false;
    digits = mantissa << exponent;
  } else {
    fraction = -exponent;
    if (fraction >= static_cast<int>(std::size(kPowersOfFive))) return false;
    if (mantissa > (kSixteenDigits - 1) / kPowersOfFive[fraction]) return false;
    digits = mantissa * kPowersOfFive[fraction];
  }
  if (digits >= kSixteenDigits) return false;
  char text[24];
  const std::to_chars_result printed = std::to_chars(text, text + sizeof text, digits);
  const int count = static_cast<int>(printed.ptr - text);
  if (count - 1 - fraction < -4) return false;  // "%.16G" turns to exponent form there
  // Sign, up to 16 digits, "0." and three zeros, or ".0", and the NUL.
  if (size < 24) return false;
  char* out = buffer;
  if (bits >> 63) *out++ = '-';
  if (fraction == 0) {
    std::memcpy(out, text, static_cast<std::size_t>(count));
    std::memcpy(out + count, ".0", 3);
  } else if (count > fraction) {
    const int whole = count - fraction;
    std::memcpy(out, text, static_cast<std::size_t>(whole));
    out[whole] = '.';
    std::memcpy(out + whole + 1, text + whole, static_cast<std::size_t>(fraction));
    out[count + 1] = '\0';
  } else {
    // The digits are odd, so the last of them is never a trailing zero.
    *out++ = '0';
    *out++ = '.';
    for (int i = count; i < fraction; ++i) *out++ = '0';
    std::memcpy(out, text, static_cast<std::size_t>(count));
    out[count] = '\0';
  }
  return true;
}

}  // namespace

void FormatFiniteReal(double r, RealStyle style, char* buffer, std::size_t size) {
  if (style == RealStyle::General && PrintExactGeneral(r, buffer, size)) return;
  Print(r, style, 16, buffer, size);
  // 17 significant digits always read back.
  if (!ReadsBackAs(buffer, r)) Print(r, style, 17, buffer, size);
}

}  // namespace jovalin
