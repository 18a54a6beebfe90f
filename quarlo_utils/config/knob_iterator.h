// An ordered walk over a sorted knob table merged with its compiled-in
// defaults: each name once (the table's entry wins), or both entries when
// duplicates are kept.
#pragma once

#include "quarlo_utils/config/knob_table.h"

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

 private:
  void start();
  bool table_only() const;
  void settle();

  KnobTable& table_;
  bool started_ = false;
  KnobMeta made_up_{};

 public:
  int walk_bits;
  int item_position = 0;
  int default_position = 0;
  bool on_default = false;
};

}  // namespace quarlo
