// Where each knob of a knob table sits, by name.
//
// Lookups and stores ask for a name far more often than anything else of
// the table: a binary search compares the sought name with some sixteen
// names of a table of 40,000 knobs, and the unsorted tail adds a comparison
// with each of its knobs. This open-addressed table goes from the hash of a
// name (ASCII letters folded to lower case, so that names that compare
// equal hash alike) to the item's position, and compares names only where
// the hashes agree.
//
// A slot is 32 bits: the position plus one in its low bits (as many as the
// slot count needs) and the top bits of the hash above them, so that a
// probe rarely reads a name that is not the one sought. Sorting moves
// items: each item's slot number travels beside it (`slot_at`, one per
// item, moved as the items are), so that the moved items' slots are pointed
// at their new positions without hashing anything again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarlo {

// The hash of 'prefix' + delimiter + name (name alone with no prefix), ASCII
// letters folded to lower case: keys equal under the knob table's
// comparison hash alike.
uint32_t knob_key_hash(const char* prefix, const char* name, char delimiter);
// The same hash of text up to its end or its first `end` character: the
// part of a name that a comparison stopping there reads.
uint32_t knob_name_hash_until(const char* text, char end);

class KnobNameIndex {
 public:
  // Forgets every item.
  void clear();
  // Adds the item at position, the next one after those added so far;
  // hash_of(p) gives the hash of the item at position p when the slots
  // grow. dotted: the name holds a '.'.
  template <class HashOf>
  void add(uint32_t hash, int position, bool dotted, HashOf hash_of);
  // Calls matches(position) for the positions stored under hash until one
  // answers true; that position, or -1.
  template <class Matches>
  int find(uint32_t hash, Matches matches) const;
  // Whether any item's name holds a '.': only such a name can be a
  // 'prefix.name' key.
  bool has_dotted_names() const { return dotted_ > 0; }

  // The slot of each item by position: sorting moves these as it moves the
  // items, then calls placed() for each item it moved.
  int32_t* slot_at() { return slot_at_.data(); }
  void placed(int position) {
    uint32_t& slot = slots_[static_cast<size_t>(slot_at_[static_cast<size_t>(position)])];
    slot = (slot & ~position_mask_) | static_cast<uint32_t>(position + 1);
  }

 private:
  void put(uint32_t hash, int position);
  uint32_t tag_of(uint32_t hash) const { return hash & ~position_mask_; }

  std::vector<uint32_t> slots_;   // a power of two of them, at most four fifths used; 0 is empty
  uint32_t position_mask_ = 0;    // slot count - 1
  std::vector<int32_t> slot_at_;  // by item position
  int dotted_ = 0;
};

template <class HashOf>
void KnobNameIndex::add(uint32_t hash, int position, bool dotted, HashOf hash_of) {
  slot_at_.resize(static_cast<size_t>(position) + 1);
  if (dotted) ++dotted_;
  if (slot_at_.size() * 5 > slots_.size() * 4) {
    // Four fifths full: twice the slots, every item placed anew.
    const size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(size, 0);
    position_mask_ = static_cast<uint32_t>(size - 1);
    for (int p = 0; p < position; ++p) put(hash_of(p), p);
  }
  put(hash, position);
}

template <class Matches>
int KnobNameIndex::find(uint32_t hash, Matches matches) const {
  if (slots_.empty()) return -1;
  const uint32_t tag = tag_of(hash);
  for (uint32_t i = hash & position_mask_;; i = (i + 1) & position_mask_) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return -1;
    if ((slot & ~position_mask_) == tag) {
      const int position = static_cast<int>(slot & position_mask_) - 1;
      if (matches(position)) return position;
    }
  }
}

}  // namespace quarlo
