/*
 * Takes printf format text apart one conversion at a time, so that a caller can inspect the flags,
 * width, precision, length modifiers and kind of each. scan_printf_conversion looks for a '%',
 * reads the parts in the order printf defines with the help of the small functions above it, and
 * moves the caller's cursor along. Calling again with the same cursor reaches the next conversion;
 * no state is kept between calls.
 */
#include "quarlo_utils/strings/printf_format_scan.h"

#include <climits>
#include <cstring>

namespace quarlo {

int scan_decimal(const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return -1;
  int value = 0;
  const char* p = *cursor;
  while (*p >= '0' && *p <= '9') {
    // A width from configuration may have any number of digits: saturate
    // rather than overflow.
    const int digit = *p - '0';
    // The limit is tested before multiplying: at 214748364 a digit 7 still gives 2147483647, while
    // for a digit 8 the limit is 214748363 and the value saturates. From then on it stays at
    // INT_MAX, but the remaining digits are still consumed.
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    ++p;
  }
  *cursor = p;
  return value;
}

bool is_printf_flag(char c) {
  return c == ' ' || c == '#' || c == '\'' || c == '+' || c == '-' || c == '0';
}

bool is_printf_length_modifier(char c) {
  return c == 'L' || c == 'h' || c == 'j' || c == 'l' || c == 'q' || c == 't' || c == 'z';
}

namespace {

void set_conversion_flag(PrintfConversion* conv, char c) {
  switch (c) {
    case ' ': conv->blank_positive = 1; break;
    case '#': conv->alternate_form = 1; break;
    case '\'': conv->grouping = 1; break;
    case '+': conv->plus_sign = 1; break;
    case '-': conv->left_adjust = 1; break;
    case '0': conv->zero_pad = 1; break;
  }
}

// The class of a conversion letter; kUnknown for letters not understood.
int kind_of(PrintfConversion* conv, char letter) {
  switch (letter) {
    case 'A':
    case 'E':
    case 'F':
    case 'G':
    case 'a':
    case 'e':
    case 'f':
    case 'g': return PrintfConversion::kFloat;
    case 'C': conv->is_long = 1; return PrintfConversion::kChar;
    case 'c': return PrintfConversion::kChar;
    case 'R':
    case 'r': return PrintfConversion::kR;
    case 'S': conv->is_long = 1; return PrintfConversion::kString;
    case 's': return PrintfConversion::kString;
    case 'T': return PrintfConversion::kT;
    case 'V':
    case 'v': return PrintfConversion::kV;
    case 'X':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x': return PrintfConversion::kInteger;
    case 'Y': return PrintfConversion::kY;
    case 'p': return PrintfConversion::kPointer;
    default: return PrintfConversion::kUnknown;
  }
}

}  // namespace

int scan_printf_conversion(const char** cursor, PrintfConversion* conv) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const char* p = *cursor;
  for (;;) {
    p = std::strchr(p, '%');
    if (p == nullptr) {
      *cursor += std::strlen(*cursor);
      return 0;
    }
    ++p;
    *cursor = p;
    // Without a conv to fill, the cursor has still moved past the '%'.
    if (*p == '\0' || conv == nullptr) return 0;

    // Clearing inside the loop drops what a preceding "%5%" left in conv.
    std::memset(conv, 0, sizeof *conv);
    while (is_printf_flag(*p)) set_conversion_flag(conv, *p++);
    // Leading zeros were already taken as flags, so "%08.3lf" gives zero_pad 1, width 8, precision
    // 3, is_long 1 and kind kFloat.
    if (*p >= '0' && *p <= '9') conv->width = scan_decimal(&p);
    if (*p != '\0') {
      conv->precision = -1;
      if (*p == '.') {
        ++p;
        if (*p == '\0') {
          *cursor = p;
          return 0;
        }
        if (*p >= '0' && *p <= '9') conv->precision = scan_decimal(&p);
      }
    }
    while (is_printf_length_modifier(*p)) {
      switch (*p) {
        case 'L': conv->is_long_double = 1; break;
        case 'h': conv->is_short = 1; break;
        case 'l':
          // The second 'l' finds is_long set, so "%lld" ends with both is_long and is_long_long at
          // 1.
          if (conv->is_long)
            conv->is_long_long = 1;
          else
            conv->is_long = 1;
          break;
        case 'q': conv->is_long_long = 1; break;
        default: break;  // j, t, z: accepted, nothing to record
      }
      ++p;
    }
    if (*p == '\0') {
      *cursor = p;
      return 0;
    }
    const char letter = *p++;
    *cursor = p;
    conv->letter = static_cast<unsigned char>(letter);
    if (letter == '%') continue;  // a literal percent sign
    conv->kind = kind_of(conv, letter);
    // A '*' for width or precision arrives here as an unknown letter, with the cursor already past
    // it.
    return conv->kind == PrintfConversion::kUnknown ? 0 : 1;
  }
}

}  // namespace quarlo
