/*
 * Converts between UTF-8 and UTF-16 and wipes wide text that may hold secrets. The two directions
 * treat bad input differently: decoding UTF-8 rejects the whole text, while encoding to UTF-8
 * replaces an unpaired surrogate and goes on. Buffers are reserved at their largest possible size
 * before filling, and the intermediate wide strings are zeroed before they are released.
 */
#include "quarlo_utils/accounts/wide_text.h"

#include <cstring>

namespace quarlo {

bool utf8_to_utf16(const char* text, std::u16string* wide) {
  if (!text) return false;
  // Room for the whole text up front: growing would leave copies of a
  // secret behind, unwiped.
  std::u16string out;
  // The byte count is enough: sequences of one to three bytes give one unit, and four bytes give
  // two.
  out.reserve(strlen(text) + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    char32_t c = *p;
    int extra = 0;
    char32_t minimum = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, minimum = 0x10000;
    } else {
      wipe_wide(&out);
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {  // also stops at the NUL
        wipe_wide(&out);
        return false;
      }
      c = (c << 6) | (*p & 0x3F);
    }
    // The minimum catches overlong forms: the bytes C0 80 decode to 0, which is below 0x80.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      wipe_wide(&out);
      return false;
    }
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and lower bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  wide->swap(out);
  // After the swap, out holds what *wide contained before, so this wipes the caller's old text.
  wipe_wide(&out);
  return true;
}

namespace {

std::string utf16_units_to_utf8(const char16_t* wide, size_t size) {
  std::string out;
  // One unit needs at most three bytes, and a surrogate pair takes four for its two units.
  out.reserve(size * 3 + 1);  // never grown, so no unwiped copy is left
  for (size_t i = 0; i < size; ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // The pre-increment consumes the low surrogate, so the loop does not meet it again as an
      // unpaired one.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string utf16_to_utf8(const char16_t* wide) {
  // Null gives an empty text, because its length is 0 and nothing is read.
  return utf16_units_to_utf8(wide, wide_length(wide));
}

std::string utf16_to_utf8(const std::u16string& wide) {
  return utf16_units_to_utf8(wide.data(), wide.size());
}

char16_t* to_wide_text(const char* text) {
  std::u16string wide;
  if (!utf8_to_utf16(text, &wide)) return nullptr;
  auto* copy = new char16_t[wide.size() + 1];
  // The extra unit copies the terminating NUL along with the text.
  memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  wipe_wide(&wide);
  return copy;
}

size_t wide_length(const char16_t* text) {
  size_t n = 0;
  while (text && text[n]) ++n;
  return n;
}

void wipe_wide(char16_t* text, size_t length) {
  // Writing through volatile keeps the compiler from dropping the zeros as stores nobody reads.
  volatile char16_t* p = text;
  for (size_t i = 0; text && i < length; ++i) p[i] = 0;
}

void wipe_wide(std::u16string* text) {
  // Must come before clear, which would set the size to 0 and leave nothing to wipe.
  wipe_wide(text->data(), text->size());
  text->clear();
}

}  // namespace quarlo
