#include "jovalin/support/keyed_hash.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>

namespace jovalin {

namespace {

// Maps the bytes A-Z of a word to a-z at once; other bytes, those above 0x7F
// included, stay as they are.
inline uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const uint64_t low7 = w & ~kHighBits;
  const uint64_t aboveZ = low7 + (0x7F - 'Z') * kOnes;  // high bit: byte > 'Z'
  const uint64_t fromA = low7 + (0x80 - 'A') * kOnes;   // high bit: byte >= 'A'
  const uint64_t upper = (fromA ^ aboveZ) & ~w & kHighBits;
  return w | (upper >> 2);
}

inline uint64_t LoadLittleEndian(const char* p, std::size_t n) {
  uint64_t w = 0;
  if (n != 0) std::memcpy(&w, p, n);  // an empty view may have no data at all
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  explicit SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void Absorb(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < Rounds; ++i) Round();
    v0 ^= m;
  }

  template <int Rounds>
  uint64_t Finish() {
    v2 ^= 0xff;
    for (int i = 0; i < Rounds; ++i) Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

template <int CompressRounds, int FinalRounds, bool Fold>
uint64_t SipHash(const HashKey& key, std::string_view text) {
  SipState s(key);
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = LoadLittleEndian(p + i, 8);
    if constexpr (Fold) m = FoldWord(m);
    s.Absorb<CompressRounds>(m);
  }
  uint64_t last = LoadLittleEndian(p + i, n - i);
  if constexpr (Fold) last = FoldWord(last);  // the zero padding folds to zero
  last |= static_cast<uint64_t>(n) << 56;
  s.Absorb<CompressRounds>(last);
  return s.Finish<FinalRounds>();
}

HashKey DrawKey() {
  HashKey key{0, 0};
  try {
    std::random_device source;
    const auto word = [&source] {
      return (static_cast<uint64_t>(source()) << 32) | static_cast<uint64_t>(source());
    };
    key.k0 = word();
    key.k1 = word();
  } catch (...) {
    // No random source at all: the clock and where the loader put this code
    // and the stack still differ from run to run, which beats a fixed key.
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k0 = now ^ reinterpret_cast<uintptr_t>(&DrawKey);
    key.k1 = std::rotl(now, 29) ^ reinterpret_cast<uintptr_t>(&key);
  }
  return key;
}

}  // namespace

const HashKey& ProcessHashKey() {
  static const HashKey key = DrawKey();
  return key;
}

uint64_t SipHash13(const HashKey& key, std::string_view text) {
  return SipHash<1, 3, false>(key, text);
}

uint64_t SipHash13NoCase(const HashKey& key, std::string_view text) {
  return SipHash<1, 3, true>(key, text);
}

uint64_t SipHash24(const HashKey& key, std::string_view text) {
  return SipHash<2, 4, false>(key, text);
}

}  // namespace jovalin
