// Keyed hashes of text, for tables whose keys a peer chooses.
//
// An unkeyed hash lets a peer compute, offline, as many names as it likes
// that share one hash value; a table of them degrades into a list and every
// insert walks all the others. These hashes are SipHash-1-3 under a 128-bit
// key drawn from the system's random source once per process: names that
// collide in one process spread in the next, and nobody outside sees the key.
// A table keyed by such a hash has no fixed iteration order across
// processes, so nothing that is written out may follow its order.
//
// This is the one implementation of the keyed hash for the whole tree: the
// runtime's tables take KeyedHash or KeyedNoCaseHash as their hasher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jovalin {

struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

// The process's key, drawn on first use and kept for the life of the process
// (a forked child shares it with its parent).
const HashKey& ProcessHashKey();

// SipHash-1-3 of the bytes under the key.
uint64_t SipHash13(const HashKey& key, std::string_view text);
// SipHash-1-3 of the bytes with A-Z taken as a-z (ASCII only, as the
// case-blind comparisons of names and user names do).
uint64_t SipHash13NoCase(const HashKey& key, std::string_view text);
// SipHash-2-4, the function's published form, which the tests check the
// rounds against.
uint64_t SipHash24(const HashKey& key, std::string_view text);

// Hashers for std::unordered_map and std::unordered_set over std::string (or
// any key that converts to std::string_view), under the process's key.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(SipHash13(ProcessHashKey(), text));
  }
};

// The same for tables that compare their keys without regard to ASCII case:
// keys equal but for the case of their letters hash alike.
struct KeyedNoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(SipHash13NoCase(ProcessHashKey(), text));
  }
};

}  // namespace jovalin
