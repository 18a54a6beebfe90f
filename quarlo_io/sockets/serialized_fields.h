// Reading and writing the fields of a serialized socket text: decimal
// numbers and upper-case hexadecimal byte pairs, each field ended by "*".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarlo::serialized_fields {

// Appends "%02X" for every byte.
void append_hex(std::string& text, const unsigned char* bytes, size_t count);
// Reads up to count hex pairs from at, stopping at the first that does not
// parse; at moves past those read. Returns the number read.
size_t read_hex(const char*& at, unsigned char* out, size_t count);
// A decimal number at at (optional sign, then digits); at moves past it.
// False, with at unchanged, when no digit is there or it overflows.
bool read_number(const char*& at, long long& value);
bool read_unsigned(const char*& at, unsigned long long& value);
// Steps over one '*'; false when at is not on one.
bool skip_star(const char*& at);

}  // namespace quarlo::serialized_fields
