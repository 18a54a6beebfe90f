// The messages logged before logging is set up, kept in the order they came
// until the first installation of outputs writes them.
//
// Each message is its flags word, its length and its text with a NUL, packed
// one after another into blocks of 64 KiB (a longer text has a block of its
// own). A long start-up (a large configuration logs a line for every
// conditional) then costs the texts' own bytes and eight more each, rather
// than a heap block and a queue node per line.
//
// The queue keeps the first bytes only (16 MiB unless told otherwise): a
// process that logs for ever and never sets logging up, a tool or a fuzz
// target, would otherwise grow without end. Past the bound every message
// is dropped, the later ones too, so that what is kept has no gap, and
// counted; whoever writes the queue says how many were dropped.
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
  static constexpr std::size_t kDefaultByteLimit = 16 * 1024 * 1024;

  // The limit counts each kept message's text, its NUL and eight bytes.
  explicit PackedMessageQueue(std::size_t byte_limit = kDefaultByteLimit)
      : byte_limit_(byte_limit) {}
  ~PackedMessageQueue() { clear(); }
  PackedMessageQueue(const PackedMessageQueue&) = delete;
  PackedMessageQueue& operator=(const PackedMessageQueue&) = delete;

  enum class Pushed { kQueued, kDropped, kFormatError, kOutOfMemory };
  // Formats the message onto the end of the queue; nothing is queued on a
  // formatting error, past the byte limit (counted as dropped) or when no
  // memory is left (the caller ends the process then, once it has let go of
  // its lock).
  Pushed push(uint32_t flags, const char* format, va_list args);
  // Empty when there is nothing to write: no message kept, none dropped.
  bool empty() const { return blocks_.empty() && dropped_ == 0; }
  std::size_t byteLimit() const { return byte_limit_; }
  // The messages dropped past the limit since the queue was last cleared.
  std::size_t dropped() const { return dropped_; }
  // Calls each(flags, text) for every message, oldest first.
  template <typename Each>
  void for_each(Each each) const;
  // Swaps the contents; each queue keeps its own limit.
  void swap(PackedMessageQueue& other) noexcept;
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
  std::size_t byte_limit_;
  std::size_t kept_bytes_ = 0;
  std::size_t dropped_ = 0;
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
