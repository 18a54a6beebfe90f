// Pooled storage for the many short texts of a knob table or a map file.
//
// Texts are copied into a few large blocks ("hunks"); storing one is a bump
// of an offset, and the whole pool is released at once by clear(). Pointers
// handed out stay valid until clear(): a block is never moved, compact()
// included.
//
// Invariants: hunks before the current one are never allocated from again;
// hunks after it have no block; used <= size in every hunk.
#pragma once

#include <utility>

namespace quarlo {

struct StringHunk {
  int used;     // bytes handed out from the start of the block
  int size;     // bytes in the block
  char* block;  // NULL until first needed
};

class StringHunkPool {
 public:
  StringHunkPool() = default;
  ~StringHunkPool() { clear(); }
  StringHunkPool(const StringHunkPool&) = delete;
  StringHunkPool& operator=(const StringHunkPool&) = delete;

  // length bytes rounded up to a multiple of the alignment (the padding
  // zeroed); NULL for length 0 or a non-positive rounded length. The first
  // hunk holds max(n, 4096) bytes, each later one at least twice the last.
  char* alloc(int length, int alignment);
  // A pooled copy of text with its NUL; NULL for NULL; a shared static ""
  // (not in the pool) for the empty text.
  const char* insert(const char* text);
  // A pooled copy of length bytes; NULL for NULL bytes or length 0.
  const char* insert_bytes(const char* bytes, int length);
  // Undoes the latest allocations back to p when p lies in the used part of
  // the current hunk; nothing otherwise.
  void give_back(const void* p);
  // Makes sure the current hunk has room for length bytes.
  void reserve(int length);
  // Whether p lies in the used part of any hunk.
  bool contains(const void* p) const;
  // Bytes in use over the hunks that have a block; their number and their
  // unused bytes through the pointers that are not NULL.
  int usage(int* hunks, int* free_bytes) const;
  // Gives back the unused tails of hunks once their unused space (counting
  // only hunks with more than 32 bytes unused) exceeds the allowance by more
  // than 32 bytes. A block shrinks in place, or stays as it is.
  void compact(int slack_allowance);
  // Frees every block and the hunk array; the pool is empty again.
  void clear();
  // Exchanges every block with other's.
  void swap(StringHunkPool& other) noexcept {
    std::swap(current_, other.current_);
    std::swap(capacity_, other.capacity_);
    std::swap(hunks_, other.hunks_);
  }

 private:
  void open_block(StringHunk& hunk, int size);
  void grow_hunk_array();

  int current_ = 0;   // the hunk that allocations come from
  int capacity_ = 0;  // length of the hunk array
  StringHunk* hunks_ = nullptr;
};

}  // namespace quarlo
