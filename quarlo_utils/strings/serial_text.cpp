/*
 * Parses and writes the fields of a text serialisation. SerialTextReader keeps one cursor into a
 * text it borrows: its reads go through ready(), convert or compare at the cursor, and advance
 * only after their checks have passed. A walk over "12*1*" alternates value reads with
 * expectSeparator, since no value reader consumes the separator behind its field. The integer
 * readers share two range-checked helpers, and the integer append members of MyString share
 * append_field.
 */
#include "quarlo_utils/strings/serial_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo {

int publish_server_time = 0;

void set_publish_server_time(int value) { publish_server_time = value; }

// The cursor is placed by the first read; for a null text it stays null, and the reads fail here.
bool SerialTextReader::ready() {
  if (cursor_ == nullptr) cursor_ = start_;
  return cursor_ != nullptr;
}

bool SerialTextReader::read_signed(int64_t& value, int64_t low, int64_t high) {
  if (!ready()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  const long long v = std::strtoll(cursor_, &end, 10);
  // end equals cursor_ when no digits were found.
  if (end == cursor_ || errno == ERANGE || v < low || v > high) return false;
  value = v;
  cursor_ = end;
  return true;
}

bool SerialTextReader::read_unsigned(uint64_t& value, uint64_t high) {
  if (!ready()) return false;
  const char* p = cursor_;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // strtoull would turn "-1" into 18446744073709551615, so the sign is looked for first, behind
  // the same white space that strtoull skips.
  if (*p == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(cursor_, &end, 10);
  if (end == cursor_ || errno == ERANGE || v > high) return false;
  value = v;
  cursor_ = end;
  return true;
}

bool SerialTextReader::readInt(int& value) {
  int64_t v;
  // The range check makes the narrowing cast below lossless, and value is left unchanged on
  // failure.
  if (!read_signed(v, INT32_MIN, INT32_MAX)) return false;
  value = static_cast<int>(v);
  return true;
}

bool SerialTextReader::readLong(int32_t& value) {
  int64_t v;
  if (!read_signed(v, INT32_MIN, INT32_MAX)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool SerialTextReader::readUInt(unsigned& value) {
  uint64_t v;
  if (!read_unsigned(v, UINT32_MAX)) return false;
  value = static_cast<unsigned>(v);
  return true;
}

bool SerialTextReader::readULong(uint32_t& value) {
  uint64_t v;
  if (!read_unsigned(v, UINT32_MAX)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool SerialTextReader::readInt64(int64_t& value) {
  return read_signed(value, INT64_MIN, INT64_MAX);
}

bool SerialTextReader::readUInt64(uint64_t& value) { return read_unsigned(value, UINT64_MAX); }

bool SerialTextReader::readBool(bool& value) {
  if (!ready()) return false;
  // No white space is skipped here, unlike in the number readers.
  if (*cursor_ != '0' && *cursor_ != '1') return false;
  value = *cursor_ == '1';
  ++cursor_;
  return true;
}

bool SerialTextReader::expectSeparator(const char* literal) {
  if (!ready()) return false;
  // A null literal matches without moving the cursor.
  if (literal == nullptr) return true;
  const size_t n = std::strlen(literal);
  if (std::strncmp(cursor_, literal, n) != 0) return false;
  cursor_ += n;
  return true;
}

bool SerialTextReader::readRawUntil(const char* separator, const char*& field, size_t& length) {
  if (!ready() || separator == nullptr) return false;
  const char* at = std::strstr(cursor_, separator);
  if (at == nullptr) return false;
  // field points into the reader's own text and has no NUL at its end, so it is usable only with
  // length and while that text lives; "ab*" with separator "*" yields length 2.
  field = cursor_;
  length = static_cast<size_t>(at - cursor_);
  cursor_ = at;
  return true;
}

bool SerialTextReader::readStringUntil(MyString& target, const char* separator) {
  const char* field;
  size_t length;
  if (!readRawUntil(separator, field, length)) return false;
  target.assignChars(field, static_cast<int>(length));
  return true;
}

namespace {

bool append_field(MyString& target, const char* format, auto value) {
  // The longest results, such as -9223372036854775808, have 20 characters, so nothing is cut.
  char buf[65];
  std::snprintf(buf, sizeof buf, format, value);
  target += buf;
  return true;
}

}  // namespace

bool MyString::appendSerialInt(int value) {
  return append_field(*this, "%lld", static_cast<long long>(value));
}
bool MyString::appendSerialLong(int32_t value) {
  return append_field(*this, "%lld", static_cast<long long>(value));
}
bool MyString::appendSerialInt64(int64_t value) {
  return append_field(*this, "%lld", static_cast<long long>(value));
}
bool MyString::appendSerialUInt(unsigned value) {
  return append_field(*this, "%llu", static_cast<unsigned long long>(value));
}
bool MyString::appendSerialULong(uint32_t value) {
  return append_field(*this, "%llu", static_cast<unsigned long long>(value));
}
bool MyString::appendSerialUInt64(uint64_t value) {
  return append_field(*this, "%llu", static_cast<unsigned long long>(value));
}
bool MyString::appendSerialBool(bool value) {
  *this += value ? "1" : "0";
  return true;
}

int64_t plain_quoted_string_length(const char* text) {
  if (text == nullptr || text[0] != '"') return 0;
  int64_t n = 0;
  const char* p = text + 1;
  while (*p != '\0' && *p != '\\' && *p != '"') {
    ++p;
    ++n;
  }
  if (*p != '"') return 0;
  for (const char* q = p + 1; *q; ++q) {
    if (*q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') return 0;
  }
  // Adds the two quotes to the count: "abc" has n = 3 and yields 5, and an empty pair of quotes
  // yields 2.
  return n + 2;
}

}  // namespace quarlo
