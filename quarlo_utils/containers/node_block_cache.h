// The blocks of hash-table nodes that a thread's dropped tables leave behind.
//
// A HashTable takes its nodes from blocks it owns, the largest of them all of
// one size in bytes whatever the entry type. When a table goes, those blocks
// come here and the thread's next table, of any entry type, takes them
// again: a table built and dropped again and again then touches no fresh
// memory. One cache serves every entry type, so what a thread keeps is bounded
// once (kMostCachedBytes), not once per type.
//
// Invariants: every block is kNodeBlockBytes long, aligned for any node, and
// goes back to ::operator delete; each thread frees what it keeps when it ends.
#pragma once

#include <cstddef>

namespace quarlo {

inline constexpr std::size_t kNodeBlockBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMostCachedBytes = std::size_t{8} << 20;

// A block of kNodeBlockBytes, the thread's cached one if it has any; null
// when the memory is exhausted.
void* take_node_block() noexcept;
// Gives a block of take_node_block back: cached while the thread keeps less
// than kMostCachedBytes, freed otherwise.
void give_back_node_block(void* block) noexcept;

}  // namespace quarlo
