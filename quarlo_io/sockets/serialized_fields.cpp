/*
 * Moves a cursor through a text field by field. The cursor comes in by reference and advances only
 * past what was accepted, so after a failed number or star the caller still stands at the start of
 * that field.
 */
#include "quarlo_io/sockets/serialized_fields.h"

#include <cerrno>
#include <cstdlib>

namespace quarlo::serialized_fields {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void append_hex(std::string& text, const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  text.reserve(text.size() + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
}

size_t read_hex(const char*& at, unsigned char* out, size_t count) {
  size_t read = 0;
  // Both digits must parse before a byte is stored. The terminating zero is no hex digit, so the
  // scan stops there: "4F7" gives the one byte 0x4F and leaves at on the 7.
  while (read < count) {
    const int high = hex_digit(at[0]);
    if (high < 0) break;
    const int low = hex_digit(at[1]);
    if (low < 0) break;
    out[read++] = static_cast<unsigned char>(high << 4 | low);
    at += 2;
  }
  return read;
}

bool read_number(const char*& at, long long& value) {
  const char* digits = at;
  if (*digits == '-' || *digits == '+') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(at, &end, 10);
  if (errno == ERANGE) return false;
  value = parsed;
  at = end;
  return true;
}

bool read_unsigned(const char*& at, unsigned long long& value) {
  // A digit is demanded first because strtoull by itself skips white space and takes "-1",
  // wrapping it to a huge value.
  if (*at < '0' || *at > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = strtoull(at, &end, 10);
  if (errno == ERANGE) return false;
  value = parsed;
  at = end;
  return true;
}

bool skip_star(const char*& at) {
  if (*at != '*') return false;
  ++at;
  return true;
}

}  // namespace quarlo::serialized_fields
