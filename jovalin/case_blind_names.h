// Attribute names: compared and hashed without regard to ASCII case.
//
// The record keys its attributes by these rules and keeps each name in the
// spelling of its first binding; name sets (changed names, reference walks)
// use the same case-blind order. Folding is ASCII only and never depends on
// the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace jovalin {

inline char FoldAsciiCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte comparison after mapping A-Z to a-z: <0, 0 or >0.
int CompareNoCase(std::string_view a, std::string_view b);

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// Ordering of name sets: a before b when their case-blind comparison is below 0.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// Hash of a name up to its first NUL byte: h = 5h + (c | 0x20), modulo 2^64.
// Names differing only in case hash alike; the equality test tells apart the
// few punctuation pairs that the OR folds together.
struct NoCaseHash {
  std::size_t operator()(std::string_view name) const {
    uint64_t h = 0;
    for (char c : name) {
      if (c == '\0') break;
      h = 5 * h + (static_cast<unsigned char>(c) | 0x20u);
    }
    return static_cast<std::size_t>(h);
  }
};

struct NoCaseEqual {
  bool operator()(std::string_view a, std::string_view b) const { return EqualNoCase(a, b); }
};

// An ordered set of names that holds each name once whatever its case.
using NameSet = std::set<std::string, NoCaseLess>;

}  // namespace jovalin
