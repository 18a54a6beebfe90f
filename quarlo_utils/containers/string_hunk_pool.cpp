/*
 * Copies texts into page-mapped blocks and hands out pointers into them. Both insert functions and
 * reserve() go through alloc(), which takes bytes from the end of the used part of the current
 * hunk and opens the next hunk when the room runs out. A hunk's size drives the room test, the
 * doubling and the length that clear() unmaps, so it has to change together with the mapping.
 */
#include "quarlo_utils/containers/string_hunk_pool.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/memory/memory_pages.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

constexpr int first_hunk_size = 4096;
constexpr int first_empty_hunk_size = 16384;
constexpr int compact_slack = 32;
// Hunks stop doubling here, so that sizes stay within an int.
constexpr int largest_growth = 1 << 30;

const char shared_empty_text[1] = "";

// Blocks are whole-page mappings: a block's tail can then be given back in
// place (its last pages unmapped), which never moves the block.
size_t mapped_length(int size) {
  const size_t page = quarlo_platform::memory_page_size();
  // With 4096-byte pages, 4097 bytes become 8192, while 0 stays 0: an unused hunk would keep no
  // page, which is why compact() passes over it.
  return (static_cast<size_t>(size) + page - 1) / page * page;
}

int doubled(int size) { return size >= largest_growth ? largest_growth : size * 2; }

}  // namespace

void StringHunkPool::open_block(StringHunk& hunk, int size) {
  void* block = quarlo_platform::map_memory_pages(mapped_length(size));
  if (block == nullptr) {
    fatal_error("StringHunkPool: cannot allocate a block of %d bytes", size);
  }
  hunk.block = static_cast<char*>(block);
  hunk.size = size;
  hunk.used = 0;
}

void StringHunkPool::grow_hunk_array() {
  const int new_capacity = capacity_ ? capacity_ * 2 : 1;
  // calloc leaves each new entry with a null block, the mark of a hunk not yet opened.
  auto* grown =
      static_cast<StringHunk*>(calloc(static_cast<size_t>(new_capacity), sizeof(StringHunk)));
  if (!grown) {
    fatal_error("StringHunkPool: cannot allocate an array of %d hunks", new_capacity);
  }
  if (hunks_) memcpy(grown, hunks_, static_cast<size_t>(capacity_) * sizeof(StringHunk));
  free(hunks_);
  hunks_ = grown;
  capacity_ = new_capacity;
}

char* StringHunkPool::alloc(int length, int alignment) {
  if (length == 0) return nullptr;
  const int64_t a = std::max(alignment, 1);
  // Worked in 64 bits, since rounding a length near INT_MAX would overflow an int. Length 10 with
  // alignment 8 gives 16, so 6 padding bytes are zeroed below.
  const int64_t rounded = (static_cast<int64_t>(length) + a - 1) / a * a;
  if (rounded <= 0 || rounded > INT_MAX) return nullptr;
  const int n = static_cast<int>(rounded);

  if (capacity_ == 0 || !hunks_) {
    grow_hunk_array();
    current_ = 0;
    open_block(hunks_[0], std::max(n, first_hunk_size));
  }
  StringHunk* hunk = current_ < capacity_ ? &hunks_[current_] : nullptr;
  if (hunk && !hunk->block) {
    const int grown = current_ == 0 ? first_empty_hunk_size : doubled(hunks_[current_ - 1].size);
    open_block(*hunk, std::max(n, grown));
  }
  const int room = hunk ? hunk->size - hunk->used : 0;
  if (n > room) {
    if (current_ + 1 > capacity_) {
      fatal_error("Assertion ERROR on (%s)", "this->nHunk+1 == this->cMaxHunks");
    }
    // Growing frees the old array and leaves hunk dangling until it is set again below. The blocks
    // themselves stay where they are, so earlier results remain valid.
    if (current_ + 1 == capacity_) grow_hunk_array();
    const int previous = hunks_[current_].size;
    ++current_;
    hunk = &hunks_[current_];
    // A 10000-byte request after a 4096-byte hunk opens max(8192, 10000) = 10000 bytes. The
    // doubling starts from the size as compact() left it.
    open_block(*hunk, std::max(doubled(previous), n));
  }
  char* result = hunk->block + hunk->used;
  memset(result + length, 0, static_cast<size_t>(n - length));
  hunk->used += n;
  return result;
}

const char* StringHunkPool::insert(const char* text) {
  if (!text) return nullptr;
  if (!*text) return shared_empty_text;
  const size_t length = strlen(text) + 1;
  if (length > INT_MAX) return nullptr;
  char* copy = alloc(static_cast<int>(length), 1);
  if (copy) memcpy(copy, text, length);
  return copy;
}

const char* StringHunkPool::insert_bytes(const char* bytes, int length) {
  if (!bytes || length <= 0) return nullptr;
  char* copy = alloc(length, 1);
  if (copy) memcpy(copy, bytes, static_cast<size_t>(length));
  return copy;
}

void StringHunkPool::give_back(const void* p) {
  if (!hunks_ || current_ >= capacity_) return;
  StringHunk& hunk = hunks_[current_];
  const char* c = static_cast<const char*>(p);
  if (hunk.block && c >= hunk.block && c < hunk.block + hunk.used) {
    // Drops p and everything allocated after it in this hunk, so pointers to later texts must no
    // longer be used.
    hunk.used = static_cast<int>(c - hunk.block);
  }
}

void StringHunkPool::reserve(int length) {
  // Taking the bytes and returning them at once leaves used unchanged, or 0 in a newly opened
  // hunk, which then stays current.
  if (char* p = alloc(length, 1)) give_back(p);
}

bool StringHunkPool::contains(const void* p) const {
  const char* c = static_cast<const char*>(p);
  for (int i = 0; hunks_ && i <= current_ && i < capacity_; ++i) {
    const StringHunk& hunk = hunks_[i];
    if (hunk.block && c >= hunk.block && c < hunk.block + hunk.used) return true;
  }
  return false;
}

int StringHunkPool::usage(int* hunks, int* free_bytes) const {
  int used = 0;
  int count = 0;
  int unused = 0;
  for (int i = 0; hunks_ && i < capacity_; ++i) {
    if (!hunks_[i].block) continue;
    ++count;
    used += hunks_[i].used;
    unused += hunks_[i].size - hunks_[i].used;
  }
  if (hunks) *hunks = count;
  if (free_bytes) *free_bytes = unused;
  return used;
}

void StringHunkPool::compact(int slack_allowance) {
  int64_t allowance = slack_allowance;
  for (int i = 0; hunks_ && i <= current_ && i < capacity_; ++i) {
    StringHunk& hunk = hunks_[i];
    if (!hunk.block) continue;
    const int unused = hunk.size - hunk.used;
    if (unused <= compact_slack) continue;
    // With an allowance of 100, a hunk with 96 bytes unused is kept and leaves 4. An 8192-byte
    // hunk with 1000 used then brings the sum to 4 - 7192 = -7188 and is cut. From there the
    // allowance is 0, so later hunks with over 32 bytes unused are cut too, unless nothing in them
    // is used.
    allowance -= unused;
    if (allowance >= -compact_slack || hunk.used == 0) continue;
    // Shrink in place: give back the whole pages past the used bytes.
    const size_t keep = mapped_length(hunk.used);
    const size_t had = mapped_length(hunk.size);
    if (had > keep) quarlo_platform::unmap_memory_pages(hunk.block + keep, had - keep);
    // Has to match what is still mapped: clear() derives the length to unmap from size, and
    // alloc() must see no room here.
    hunk.size = hunk.used;
    allowance = 0;
  }
}

void StringHunkPool::clear() {
  for (int i = 0; hunks_ && i <= current_ && i < capacity_; ++i) {
    if (hunks_[i].block)
      quarlo_platform::unmap_memory_pages(hunks_[i].block, mapped_length(hunks_[i].size));
    hunks_[i] = StringHunk{};
  }
  free(hunks_);
  hunks_ = nullptr;
  capacity_ = 0;
  current_ = 0;
}

}  // namespace quarlo
