/*
 * Keeps a stack of free node blocks per thread, so taking and giving back need no lock and the
 * block returned last is reused first.
 */
#include "quarlo_utils/containers/node_block_cache.h"

#include <new>

namespace quarlo {

namespace {

struct ThreadNodeBlocks {
  // 8 MiB / 64 KiB = 128 blocks at most.
  static constexpr std::size_t kMostBlocks = kMostCachedBytes / kNodeBlockBytes;
  void* blocks[kMostBlocks];
  std::size_t count = 0;
  ~ThreadNodeBlocks() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};

ThreadNodeBlocks& thread_node_blocks() {
  static thread_local ThreadNodeBlocks cache;
  return cache;
}

}  // namespace

void* take_node_block() noexcept {
  ThreadNodeBlocks& cache = thread_node_blocks();
  if (cache.count == 0) return ::operator new(kNodeBlockBytes, std::nothrow);
  return cache.blocks[--cache.count];
}

void give_back_node_block(void* block) noexcept {
  if (block == nullptr) return;
  ThreadNodeBlocks& cache = thread_node_blocks();
  // The block may have been taken on another thread; it simply joins this thread's stack.
  if (cache.count < ThreadNodeBlocks::kMostBlocks) {
    cache.blocks[cache.count++] = block;
  } else {
    ::operator delete(block);
  }
}

}  // namespace quarlo
