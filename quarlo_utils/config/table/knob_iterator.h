// An ordered walk over a sorted knob table merged with its compiled-in
// defaults: each name once (the table's entry wins), or both entries when
// duplicates are kept.
#pragma once

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// KnobIterator walk bits
inline constexpr int KNOB_WALK_TABLE_ONLY = 0x1;
inline constexpr int KNOB_WALK_KEEP_DUPLICATES = 0x8;

class KnobIterator {
 public:
  KnobIterator(KnobTable& table, int walk_bits) : table_(table), walk_bits(walk_bits) {}

  bool at_end();
  // Moves on; whether an entry remains.
  bool next();
  const char* key();
  // NULL for a default row without a value.
  const char* value();
  // The item's metadata (NULL without metadata), or a record made up for a
  // default row.
  const KnobMeta* metadata();
  // Uses plus references of the current entry, -1 when unknown.
  int lookup_count();
  // Whether the current entry is a compiled-in default rather than an item.
  bool at_default() { return !at_end() && (on_default || pinned_row_); }

  // Back to the start of the walk.
  void rewind();
  // Positions the walk on the item at that index.
  void seek_item(int index);
  // Positions the walk on a compiled-in row: a row of the table's defaults,
  // or a row of an override set, which the walk then answers for until the
  // next move.
  void seek_default_row(const DefaultKnobRow* row);

 private:
  void start();
  bool table_only() const;
  void settle();

  KnobTable& table_;
  bool started_ = false;
  KnobMeta made_up_{};
  const DefaultKnobRow* pinned_row_ = nullptr;  // a set row, outside the walk's rows

 public:
  int walk_bits;
  int item_position = 0;
  int default_position = 0;
  bool on_default = false;
};

}  // namespace quarlo
