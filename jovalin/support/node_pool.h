// Small blocks for expression nodes, map nodes, string values and the
// bucket tables of attribute maps.
//
// Reading a record makes and later frees a few hundred small blocks of a
// handful of sizes, and a bucket table for each size its map grows through
// (13, 29 and 59 buckets hold records of up to 59 attributes). Each thread keeps the blocks it
// freed in lists by size class and hands them out again, which is several times cheaper than the
// general allocator and keeps the blocks of one record close together.
//
// Invariants: every cached block came from malloc and goes back to free; a
// block may be freed on any thread; each thread caches at most
// kMaxCachedBytes, and gives everything back when it ends. Under the address
// sanitizer the cache is off, so every use after free is still caught.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace jovalin {

// A block of at least size bytes, aligned for any node; null when the
// memory is exhausted.
void* AllocateNode(std::size_t size) noexcept;
// Gives back a block of AllocateNode made with the same size (null is ignored).
void ReleaseNode(void* block, std::size_t size) noexcept;

// Blocks above this size always come straight from malloc.
inline constexpr std::size_t kLargestPooledNode = 512;
inline constexpr std::size_t kMaxCachedBytes = 64 * 1024;

// The class-level allocation of a node type: ExprTree derives from it.
struct PooledNode {
  static void* operator new(std::size_t size) {
    if (void* block = AllocateNode(size)) return block;
    throw std::bad_alloc();
  }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNode(size);
  }
  static void operator delete(void* block, std::size_t size) noexcept { ReleaseNode(block, size); }
  static void operator delete(void* block, std::size_t size, const std::nothrow_t&) noexcept {
    ReleaseNode(block, size);
  }
};

// A standard allocator over the same blocks, for the nodes of node-based
// containers; arrays (bucket tables) take the same road by size.
template <typename T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <typename U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (void* block = AllocateNode(n * sizeof(T))) return static_cast<T*>(block);
    throw std::bad_alloc();
  }
  void deallocate(T* block, std::size_t n) noexcept { ReleaseNode(block, n * sizeof(T)); }
  template <typename U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace jovalin
