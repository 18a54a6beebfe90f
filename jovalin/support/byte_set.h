// A set of bytes with one look-up per byte tested: what splits a peer's text
// at any of a peer's delimiters in one pass, however many delimiters it gives
// (a search of the delimiter text for every byte would cost their product).
#pragma once

#include <array>
#include <string_view>

namespace jovalin {

class ByteSet {
 public:
  explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) members_[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> members_{};
};

}  // namespace jovalin
