// Blocks that a TCP reader takes many packets into at once.
//
// A socket borrows one block, receives a run of packets into it and lets
// the packets' buffers point into it (Buf::adopt) instead of copying them
// out. The block goes back when its last user lets go: to a small
// process-wide store of spares, so that a stream of long messages does not
// ask the heap (and the kernel, for fresh pages) for 1 MiB again and
// again. Any thread may take and give back blocks.
#pragma once

#include <memory>

namespace quarlo {

using SharedBlock = std::shared_ptr<char[]>;

// One look takes up to a whole message of the largest size most callers
// read at once.
constexpr int kReadAheadBlockSize = 256 * 4096;

// A block of kReadAheadBlockSize bytes; its contents are undefined.
SharedBlock take_read_ahead_block();

}  // namespace quarlo
