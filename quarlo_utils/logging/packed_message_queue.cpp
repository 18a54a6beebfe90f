/*
 * Packs printf-style messages into malloc'd blocks that the queue owns. push formats into the tail
 * of the last block and turns to room_for only when the record does not fit. The block's used
 * count moves last, so a failed push leaves no partial record for for_each to meet. swap hands
 * over the blocks with their counts, and clear frees them.
 */
#include "quarlo_utils/logging/packed_message_queue.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace quarlo {

namespace {
constexpr std::size_t kBlockSize = 64 * 1024;
}  // namespace

// Reserves nothing: push must advance used itself. A new block goes to the back of blocks_, where
// push expects the record; what was left of the old block stays unused.
char* PackedMessageQueue::room_for(std::size_t record_size) {
  if (!blocks_.empty()) {
    Block& last = blocks_.back();
    if (last.size - last.used >= record_size) return last.bytes + last.used;
  }
  const std::size_t size = record_size > kBlockSize ? record_size : kBlockSize;
  char* bytes = static_cast<char*>(malloc(size));
  if (!bytes) return nullptr;
  try {
    blocks_.push_back(Block{bytes, 0, size});
  } catch (const std::bad_alloc&) {
    // The block never reached blocks_, so clear() would not free it.
    free(bytes);
    return nullptr;
  }
  return bytes;
}

PackedMessageQueue::Pushed PackedMessageQueue::push(uint32_t flags, const char* format,
                                                    va_list args) {
  // Once one message is dropped every later one is, without formatting it.
  if (dropped_ != 0) {
    ++dropped_;
    return Pushed::kDropped;
  }
  // Formatted straight into the room left in the last block; only a text
  // that does not fit there is formatted a second time, into a new block.
  char* room = nullptr;
  std::size_t room_size = 0;
  if (!blocks_.empty()) {
    Block& last = blocks_.back();
    room = last.bytes + last.used;
    room_size = last.size - last.used;
  }
  // With no room for more than the header this is 0, and vsnprintf then only measures the text.
  const std::size_t text_room = room_size > sizeof(Header) ? room_size - sizeof(Header) : 0;
  va_list copy;
  va_copy(copy, args);
  const int length =
      vsnprintf(text_room ? room + sizeof(Header) : nullptr, text_room, format, copy);
  va_end(copy);
  if (length < 0 || static_cast<uint64_t>(length) >= std::numeric_limits<uint32_t>::max()) {
    return Pushed::kFormatError;
  }
  const Header header{flags, static_cast<uint32_t>(length)};
  // Header, text and NUL: "hello" takes 8 + 5 + 1 = 14 bytes.
  const std::size_t record_size = sizeof header + static_cast<std::size_t>(length) + 1;
  if (record_size > byte_limit_ - kept_bytes_) {
    ++dropped_;
    return Pushed::kDropped;
  }
  // The cut-off first attempt lies beyond used and is never read. args is still unread, because
  // the first pass went through the copy.
  if (record_size > room_size) {
    room = room_for(record_size);
    if (!room) return Pushed::kOutOfMemory;
    vsnprintf(room + sizeof header, static_cast<std::size_t>(length) + 1, format, args);
  }
  // Copied bytewise because records follow each other without padding, so a header may start at
  // any address.
  std::memcpy(room, &header, sizeof header);
  blocks_.back().used += record_size;
  kept_bytes_ += record_size;
  return Pushed::kQueued;
}

void PackedMessageQueue::swap(PackedMessageQueue& other) noexcept {
  blocks_.swap(other.blocks_);
  std::swap(kept_bytes_, other.kept_bytes_);
  std::swap(dropped_, other.dropped_);
}

// Resetting dropped_ also lets push accept messages again.
void PackedMessageQueue::clear() {
  for (Block& block : blocks_) free(block.bytes);
  blocks_.clear();
  kept_bytes_ = 0;
  dropped_ = 0;
}

}  // namespace quarlo
