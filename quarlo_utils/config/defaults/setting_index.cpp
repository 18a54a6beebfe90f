/*
 * Resolves a setting name by probing the generated hash tables, then retrying with what follows
 * the first dot, then scanning the open patterns. Only the last, undotted remainder of a name
 * reaches the patterns. The tables are just read; a pattern match fills the caller's scratch
 * entry.
 */
#include "quarlo_utils/config/defaults/setting_index.h"

#include <cstring>

#include "quarlo_utils/config/table/knob_name_index.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An open pattern: its fixed text around the one "<WORD>", compared without
// case, and one or more letters, digits or '_' in between.
bool matches_open_pattern(const char* pattern, const char* name) {
  const char* open = strchr(pattern, '<');
  const char* close = open ? strchr(open, '>') : nullptr;
  if (!close) return false;
  const size_t prefix = static_cast<size_t>(open - pattern);
  const char* suffix = close + 1;
  const size_t suffix_length = strlen(suffix);
  const size_t length = strlen(name);
  // Leaves at least one character for the word: a prefix of 2 and a suffix of 3 need 6. A shorter
  // name would start the loop below past its end.
  if (length < prefix + suffix_length + 1) return false;
  if (strnicmp_ascii(name, pattern, prefix) != 0) return false;
  if (stricmp_ascii(name + length - suffix_length, suffix) != 0) return false;
  for (const char* c = name + prefix; c != name + length - suffix_length; ++c) {
    if (!is_word_char(*c)) return false;
  }
  return true;
}

const SettingIndexEntry* probe(const SettingIndexTables& index, const char* name) {
  // Works as a modulo because slot_count is a power of two; a miss stops only at an empty slot.
  const uint32_t mask = static_cast<uint32_t>(index.slot_count) - 1;
  for (uint32_t at = knob_name_hash_until(name, '\0') & mask; index.slots[at] >= 0;
       at = (at + 1) & mask) {
    const SettingIndexEntry& entry = index.entries[index.slots[at]];
    if (stricmp_ascii(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

const SettingIndexEntry* setting_index_find(const char* name, SettingIndexEntry* scratch) {
  if (!name) return nullptr;
  const SettingIndexTables& index = setting_index_tables;
  if (const SettingIndexEntry* entry = probe(index, name)) return entry;
  if (const char* dot = strchr(name, '.')) return setting_index_find(dot + 1, scratch);
  for (int i = 0; i < index.open_pattern_count; ++i) {
    // The entry made here keeps the caller's name pointer, so that string must outlive it.
    if (matches_open_pattern(index.open_patterns[i]->name, name)) {
      *scratch = SettingIndexEntry{name, index.open_patterns[i], -1, false};
      return scratch;
    }
  }
  return nullptr;
}

}  // namespace quarlo
