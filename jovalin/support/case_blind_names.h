// Attribute names: compared and hashed without regard to ASCII case.
//
// The record keys its attributes by these rules and keeps each name in the
// spelling of its first binding; name sets (changed names, reference walks)
// use the same case-blind order. Folding is ASCII only and never depends on
// the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "jovalin/support/keyed_hash.h"

namespace jovalin {

inline char FoldAsciiCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte comparison after mapping A-Z to a-z: <0, 0 or >0.
int CompareNoCase(std::string_view a, std::string_view b);

// Inlined into every record look-up, where a call would cost more than the
// test of a short name. A name is mostly asked for as it was bound, so eight
// bytes that match exactly are passed at once; the bytes from the first
// word that differs are compared folded.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
  }
  return true;
}

// Ordering of name sets: a before b when their case-blind comparison is below 0.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// Hash of a name. A record hashes its names up to the first NUL byte with
// h = 5h + (c | 0x20), modulo 2^64: names differing only in case hash alike,
// and the equality test tells apart the few punctuation pairs that the OR
// folds together. Four bytes without a NUL are taken in one step,
// h = 625h + 125a + 25b + 5c + d, the same sum with a shorter chain of
// dependent steps.
// That sum is easily inverted ("af" and "ba" add up alike), so a record whose
// names were chosen to share a bucket switches to the keyed form: SipHash of
// the whole name with A-Z taken as a-z, under the process's secret key.
struct NoCaseHash {
  bool keyed = false;

  // Inlined into every look-up: the plain sum is what nearly every record
  // uses, and a call would cost more than the sum of a short name.
  [[gnu::always_inline]] std::size_t operator()(std::string_view name) const {
    if (__builtin_expect(keyed, false)) return Keyed(name);
    const char* p = name.data();
    const std::size_t n = name.size();
    const auto folded = [p](std::size_t at) -> uint64_t {
      return static_cast<unsigned char>(p[at]) | 0x20u;
    };
    uint64_t h = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      uint32_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word - 0x01010101u) & ~word & 0x80808080u) break;  // a NUL among them
      h = 625 * h + (125 * folded(i) + 25 * folded(i + 1)) + (5 * folded(i + 2) + folded(i + 3));
    }
    for (; i < n && p[i] != '\0'; ++i) h = 5 * h + folded(i);
    return static_cast<std::size_t>(h);
  }

 private:
  // Out of line, so the plain sum stays small enough for the table's own
  // hashing step to be inlined into its look-up.
  [[gnu::cold, gnu::noinline]] static std::size_t Keyed(std::string_view name) {
    return KeyedNoCaseHash()(name);
  }
};

struct NoCaseEqual {
  bool operator()(std::string_view a, std::string_view b) const { return EqualNoCase(a, b); }
};

// An ordered set of names that holds each name once whatever its case.
using NameSet = std::set<std::string, NoCaseLess>;

}  // namespace jovalin
