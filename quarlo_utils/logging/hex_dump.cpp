// Bytes as lower-case hexadecimal text, for log lines.
#include "quarlo_utils/logging/dprintf.h"

#include <cstring>
#include <string>

namespace quarlo {

// For n > 0 bytes the buffer must hold 3n characters, or 2n + 1 when compact, the NUL included;
// for none, one.
char* hex_dump_bytes(char* buffer, const unsigned char* data, int length, bool compact) {
  static char empty[1] = "";
  if (!buffer) return empty;
  static const char digits[] = "0123456789abcdef";
  char* p = buffer;
  for (int i = 0; i < length; ++i) {
    if (i > 0 && !compact) *p++ = ' ';
    *p++ = digits[data[i] >> 4];
    *p++ = digits[data[i] & 0xF];
  }
  *p = '\0';
  return buffer;
}

std::string hex_text(const unsigned char* data, int length, bool compact) {
  if (length <= 0) return std::string();
  // Three characters a byte suffice in both forms: two spaced bytes, "0a ff", take five and the
  // NUL. The resize below cuts the rest.
  std::string text(static_cast<size_t>(length) * 3, '\0');
  hex_dump_bytes(text.data(), data, length, compact);
  text.resize(strlen(text.c_str()));
  return text;
}

}  // namespace quarlo
