// The per-thread cache of node blocks: every block holds its whole size
// (its use across threads is tested under tests/threads).
#include "jovalin/support/node_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace jovalin {
namespace {

TEST(NodePool, EveryBlockHoldsTheWholeSizeAskedForInAnyOrder) {
  // Blocks given back by one size are handed out to the other sizes of
  // their class: each must still hold all of its bytes.
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 1; size <= kLargestPooledNode + 40; ++size) {
      const std::size_t asked = round % 2 ? kLargestPooledNode + 41 - size : size;
      void* block = AllocateNode(asked);
      ASSERT_NE(block, nullptr);
      std::memset(block, 0xA5, asked);
      blocks.emplace_back(block, asked);
    }
    for (auto& [block, size] : blocks) {
      const auto* bytes = static_cast<const unsigned char*>(block);
      ASSERT_EQ(bytes[0], 0xA5);
      ASSERT_EQ(bytes[size - 1], 0xA5);
      ReleaseNode(block, size);
    }
    blocks.clear();
  }
  ReleaseNode(nullptr, 8);  // nothing to give back
}

}  // namespace
}  // namespace jovalin
