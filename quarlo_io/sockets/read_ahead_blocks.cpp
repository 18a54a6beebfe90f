#include "quarlo_io/sockets/read_ahead_blocks.h"

#include <mutex>
#include <vector>

namespace quarlo {

namespace {

// At most this many idle blocks are kept for the whole process (4 MiB).
constexpr size_t kMostSpares = 4;

struct SpareBlocks {
  std::mutex lock;
  std::vector<char*> blocks;
};

// Never destroyed: blocks may come back from sockets that outlive static
// destruction.
SpareBlocks& spares() {
  static SpareBlocks* const store = new SpareBlocks;
  return *store;
}

void give_back(char* block) {
  SpareBlocks& store = spares();
  {
    const std::lock_guard<std::mutex> guard(store.lock);
    if (store.blocks.size() < kMostSpares) {
      store.blocks.push_back(block);
      return;
    }
  }
  delete[] block;
}

}  // namespace

SharedBlock take_read_ahead_block() {
  char* block = nullptr;
  {
    SpareBlocks& store = spares();
    const std::lock_guard<std::mutex> guard(store.lock);
    if (!store.blocks.empty()) {
      block = store.blocks.back();
      store.blocks.pop_back();
    }
  }
  if (!block) block = new char[kReadAheadBlockSize];
  return SharedBlock(block, give_back);
}

}  // namespace quarlo
