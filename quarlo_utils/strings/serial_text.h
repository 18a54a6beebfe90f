// Serial text: the fields of the runtime's text serialisation, numbers in
// decimal and booleans as "1" or "0", separated by a literal separator
// ("*" in the socket serialisation). SerialTextReader walks such a text;
// MyString's appendSerial* members write the bare fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Reads fields from a serialised text it does not own. Every read that
// fails leaves the cursor where it was, so offset() tells where the bad
// field starts.
class SerialTextReader {
 public:
  explicit SerialTextReader(const char* text) : start_(text), cursor_(nullptr) {}

  // Characters consumed so far (0 before the first read).
  ptrdiff_t offset() const { return (start_ && cursor_) ? cursor_ - start_ : 0; }
  // The unread rest.
  const char* remaining() const { return cursor_ ? cursor_ : start_; }

  // Decimal numbers, white space and a sign accepted before the digits.
  // A value outside the type's range fails; the unsigned readers also fail
  // on a '-' (which the conversion would wrap).
  bool readInt(int& value);
  bool readLong(int32_t& value);
  bool readUInt(unsigned& value);
  bool readULong(uint32_t& value);
  bool readInt64(int64_t& value);
  bool readUInt64(uint64_t& value);
  // One character, '0' or '1'.
  bool readBool(bool& value);
  // Moves past the literal when the text continues with it ("" always does).
  bool expectSeparator(const char* literal);
  // The field up to the next separator, by pointer and length; the cursor
  // stops on the separator itself.
  bool readRawUntil(const char* separator, const char*& field, size_t& length);
  bool readStringUntil(MyString& target, const char* separator);

 private:
  bool ready();
  bool read_signed(int64_t& value, int64_t low, int64_t high);
  bool read_unsigned(uint64_t& value, uint64_t high);

  const char* start_;
  const char* cursor_;
};

// The length, quotes included, of a text that is exactly one double-quoted
// string with no backslash or further quote inside, followed only by
// blanks, tabs, line feeds and carriage returns; 0 for any other text.
int64_t plain_quoted_string_length(const char* text);

// While non-zero, the record writer of the socket layer adds "ServerTime"
// to every record it sends. 0 at start.
extern int publish_server_time;
void set_publish_server_time(int value);

}  // namespace quarlo
