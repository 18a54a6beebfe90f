// A fixed array of rows that carry a `name` member, found by name through a
// hash rather than a binary search: the compiled-in defaults answer every
// store of a knob (is it a default?) and every lookup that the table cannot
// answer, and the name of the running subsystem picks its override set at
// each lookup.
//
// Names hash with their ASCII letters folded to lower case, up to their end
// or a given end character; the caller's comparison decides between rows
// whose hashes agree, so the index answers what a bisection under that
// comparison would (the rows' names being unique under it).
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_utils/config/table/knob_name_index.h"

namespace quarlo {

template <class Row>
class RowNameIndex {
 public:
  RowNameIndex(const Row* rows, int count, char end) : rows_(rows), end_(end) {
    size_t size = 16;
    while (size < static_cast<size_t>(count) * 2) size *= 2;
    slots_.assign(size, -1);
    for (int i = 0; i < count; ++i) {
      size_t at = knob_name_hash_until(rows[i].name, end) & (size - 1);
      while (slots_[at] >= 0) at = (at + 1) & (size - 1);
      slots_[at] = i;
    }
  }

  // The row whose name compare() finds equal to key, or NULL.
  template <class Compare>
  const Row* find(const char* key, Compare compare) const {
    if (!key) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t at = knob_name_hash_until(key, end_) & mask; slots_[at] >= 0;
         at = (at + 1) & mask) {
      const Row& row = rows_[slots_[at]];
      if (compare(row.name, key) == 0) return &row;
    }
    return nullptr;
  }

 private:
  const Row* rows_;
  char end_;
  std::vector<int32_t> slots_;  // row numbers, -1 for an empty slot
};

}  // namespace quarlo
