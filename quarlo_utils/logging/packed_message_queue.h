// The messages logged before logging is set up, kept in the order they came
// until the first installation of outputs writes them.
//
// Each message is its flags word, its length and its text with a NUL, packed
// one after another into blocks of 64 KiB (a longer text has a block of its
// own). A long start-up (a large configuration logs a line for every
// conditional) then costs the texts' own bytes and eight more each, rather
// than a heap block and a queue node per line.
//
// Not synchronized: the logging core holds its queue lock around every use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quarlo {

class PackedMessageQueue {
 public:
  PackedMessageQueue() = default;
  ~PackedMessageQueue() { clear(); }
  PackedMessageQueue(const PackedMessageQueue&) = delete;
  PackedMessageQueue& operator=(const PackedMessageQueue&) = delete;

  enum class Pushed { kQueued, kFormatError, kOutOfMemory };
  // Formats the message onto the end of the queue; nothing is queued on a
  // formatting error or when no memory is left (the caller ends the process
  // then, once it has let go of its lock).
  Pushed push(uint32_t flags, const char* format, va_list args);
  bool empty() const { return blocks_.empty(); }
  // Calls each(flags, text) for every message, oldest first.
  template <typename Each>
  void for_each(Each each) const;
  void swap(PackedMessageQueue& other) noexcept { blocks_.swap(other.blocks_); }
  void clear();

 private:
  struct Block {
    char* bytes;
    std::size_t used;
    std::size_t size;
  };
  struct Header {
    uint32_t flags;
    uint32_t length;  // of the text, without its NUL
  };
  // Room for a record of the given size at the end of the last block; null
  // when no memory is left.
  char* room_for(std::size_t record_size);

  std::vector<Block> blocks_;
};

template <typename Each>
void PackedMessageQueue::for_each(Each each) const {
  for (const Block& block : blocks_) {
    for (std::size_t at = 0; at < block.used;) {
      Header header;
      std::memcpy(&header, block.bytes + at, sizeof header);
      each(header.flags, static_cast<const char*>(block.bytes + at + sizeof header));
      at += sizeof header + header.length + 1;
    }
  }
}

}  // namespace quarlo
