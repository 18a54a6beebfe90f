#include "jovalin/support/node_pool.h"

#include <cstdint>

#include "jovalin/expressions/evaluation_bounds.h"

namespace jovalin {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

// Size classes 16 bytes apart: class i holds blocks of 16 * i + 8 bytes,
// the sizes whose malloc chunk (the size, an 8-byte header, rounded to 16)
// has no slack, so a cached block costs what the allocator's own would.
constexpr std::size_t kGranule = 16;
constexpr std::size_t ClassOf(std::size_t size) { return (size + 7) / kGranule; }
constexpr std::size_t ClassSize(std::size_t c) { return c * kGranule + 8; }
constexpr std::size_t kClasses = ClassOf(kLargestPooledNode) + 1;
static_assert(ClassSize(ClassOf(kLargestPooledNode)) >= kLargestPooledNode);

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so it is there from the thread's start to its very end: a
// block freed after the thread's lists were given back (by a destructor that
// runs late at exit) goes straight to free.
struct ThreadLists {
  FreeBlock* head[kClasses];
  std::size_t cachedBytes;
  bool registered;
  bool closed;
};
thread_local constinit ThreadLists lists{};

void GiveAllBack() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = lists.head[c]) {
      lists.head[c] = block->next;
      std::free(block);
    }
  }
  lists.cachedBytes = 0;
}

// Gives the thread's lists back when the thread ends.
struct ListsCloser {
  ~ListsCloser() {
    GiveAllBack();
    lists.closed = true;
  }
};
thread_local ListsCloser closer;

}  // namespace

void* AllocateNode(std::size_t size) noexcept {
  // What an evaluation builds counts against its work bound.
  ChargeBuiltBytes(size);
  if (kCacheBlocks && size != 0 && size <= kLargestPooledNode) {
    const std::size_t c = ClassOf(size);
    if (FreeBlock* block = lists.head[c]) {
      lists.head[c] = block->next;
      lists.cachedBytes -= ClassSize(c);
      return block;
    }
    // Every block of a class has the class's full size, whatever it was
    // asked for, so any later request of the class fits it.
    return std::malloc(ClassSize(c));
  }
  return std::malloc(size == 0 ? 1 : size);
}

void ReleaseNode(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (kCacheBlocks && size != 0 && size <= kLargestPooledNode && !lists.closed) {
    const std::size_t c = ClassOf(size);
    const std::size_t bytes = ClassSize(c);
    if (lists.cachedBytes + bytes <= kMaxCachedBytes) {
      if (!lists.registered) {
        lists.registered = true;
        static_cast<void>(&closer);  // its destructor runs when the thread ends
      }
      FreeBlock* free = static_cast<FreeBlock*>(block);
      free->next = lists.head[c];
      lists.head[c] = free;
      lists.cachedBytes += bytes;
      return;
    }
  }
  std::free(block);
}

}  // namespace jovalin
