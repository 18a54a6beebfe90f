// The setting index: the one answer to "which row does a read of this name
// go through". It holds every main row of the compiled-in table and every
// name a pattern over a word list stands for (SCHEDD_LOG, SEC_READ_SESSION_
// DURATION), laid out by scripts/gen_default_knobs.py as an open-addressed
// hash table of the folded name, so a read finds its row in one probe and
// nothing is built at run time. The few patterns over a word the operator
// picks (a user map's name) keep their fixed text and are tried on a miss.
// A name with none of these has no row: no pattern matches every name.
#pragma once

#include <cstdint>

#include "quarlo_utils/config/defaults/default_knobs.h"

namespace quarlo {

struct SettingIndexEntry {
  const char* name;
  // The main row, or the pattern row the name is formed from.
  const DefaultKnobRow* row;
  // The row's position in default_knob_rows; -1 for a name of a pattern.
  int main_index;
  // Some override set has a row of the same name, which may stand in for
  // this one for the running subsystem.
  bool in_a_set;
};

struct SettingIndexTables {
  const SettingIndexEntry* entries;
  int entry_count;
  const int32_t* slots;  // entry numbers, -1 for an empty slot
  int slot_count;        // a power of two
  const DefaultKnobRow* const* open_patterns;
  int open_pattern_count;
};

// The generated index.
extern const SettingIndexTables setting_index_tables;

// The entry of a name, compared without case; NULL when it has no row. A
// dotted name (LOCAL.SCHEDD_LOG) is the setting after its first dot. An
// open pattern's entry is made in *scratch.
const SettingIndexEntry* setting_index_find(const char* name, SettingIndexEntry* scratch);

}  // namespace quarlo
