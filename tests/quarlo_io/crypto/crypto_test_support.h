// Hex text and byte helpers for the cipher and key tests.
#pragma once

#include <string>
#include <vector>

namespace quarlo_test {

// Each byte gives its high digit first, so 0x5a becomes "5a". The text is lowercase and twice as
// long as the input, and a zero length gives an empty string.
inline std::string to_hex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

inline std::string to_hex(const std::vector<unsigned char>& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

inline std::vector<unsigned char> from_hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  // Stopping at i + 1 drops an odd last digit: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace quarlo_test
