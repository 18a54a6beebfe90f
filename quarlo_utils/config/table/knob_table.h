// The knob table: every configuration setting (knob) of a process, its raw
// text, where it was defined and how often it was asked for.
//
// Items live in one array, their metadata in a parallel one (when kept);
// names and values are pooled, or point at the compiled-in defaults' own
// texts. The first `sorted_count` items are in key order (the ASCII order
// that folds letters to lower case); items appended since the last sort sit
// in an unsorted tail, merged in by an insert once it outgrows about the
// square root of the table (and at least 64 items). Lookups go through a
// hash of the names (the name index), wherever the item sits. A knob whose value equals
// its compiled-in default is normally not stored at all: lookups find the
// default anyway.
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/table/knob_name_index.h"
#include "quarlo_utils/containers/string_hunk_pool.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class ErrorStack;

// KnobTable::option_bits
inline constexpr unsigned KNOB_TABLE_KEEP_META = 0x1;
inline constexpr unsigned KNOB_TABLE_STORE_DEFAULTS = 0x2;
inline constexpr unsigned KNOB_TABLE_OLD_COMMENTS = 0x4;
inline constexpr unsigned KNOB_TABLE_PRAGMAS = 0x8;
inline constexpr unsigned KNOB_TABLE_WARN_COLON = 0x10;
inline constexpr unsigned KNOB_TABLE_SUBMIT_MODE = 0x1000;

// KnobMeta::bits
inline constexpr uint32_t KNOB_EQUALS_DEFAULT = 0x1;
inline constexpr uint32_t KNOB_INTERNAL = 0x2;
inline constexpr uint32_t KNOB_FROM_DEFAULTS = 0x4;
inline constexpr uint32_t KNOB_MULTILINE = 0x8;

// The source list's fixed entries, ahead of every added source.
inline constexpr int KNOB_SOURCE_DETECTED = 0;
inline constexpr int KNOB_SOURCE_DEFAULT = 1;
inline constexpr int KNOB_SOURCE_ENVIRONMENT = 2;
inline constexpr int KNOB_SOURCE_OVER = 3;

// Use and reference counters stop at this value instead of wrapping.
inline constexpr uint16_t KNOB_COUNTER_MAX = 65535;

struct KnobItem {
  const char* name;
  const char* text;
};

// One per item, same index. `position` and `line` are 32-bit so that large
// tables and long sources keep exact metadata.
struct KnobMeta {
  int16_t default_index;   // row in the compiled-in main table, -1 when none
  int32_t position;        // the item's index, kept current by sorting
  uint32_t bits;           // KNOB_EQUALS_DEFAULT ...
  uint16_t source;         // index into KnobTable::source_names
  int32_t line;            // line of the definition
  int16_t template_index;  // metaknob template that defined it, -1 when none
  int16_t template_line;   // line within that template, -2 when none
  uint16_t uses;
  uint16_t references;
};

// Where text being read comes from; copied into KnobMeta at each store.
struct KnobSource {
  bool internal = false;
  bool command = false;
  uint16_t source = 0;
  int line = 0;
  int16_t template_index = -1;
  int16_t template_line = -2;
};

struct KnobCounters {
  uint16_t uses;
  uint16_t references;
};

// The compiled-in defaults a table answers with when it holds no item.
struct DefaultKnobView {
  int count = 0;
  const DefaultKnobRow* rows = nullptr;  // sorted like the table
  KnobCounters* counters = nullptr;      // one per row, or absent
  // The per-subsystem sets that go with the rows (the compiled-in ones).
  const DefaultKnobTableSet* sets = nullptr;
  int set_count = 0;

  DefaultKnobTables tables() const { return {rows, count, sets, set_count}; }
};

// KnobLookupContext::count_bits
inline constexpr unsigned char KNOB_COUNT_USE = 0x1;
inline constexpr unsigned char KNOB_COUNT_REFERENCE = 0x2;

struct KnobLookupContext {
  const char* local_name = nullptr;
  const char* subsystem = nullptr;
  const char* directory = nullptr;  // for relative paths of path functions
  bool no_defaults = false;
  unsigned char count_bits = 0;
  bool fall_back_to_config = false;
  bool record_mode = false;
  const char* attribute_prefix = nullptr;
  jovalin::Jovalin* record = nullptr;
  // Set by a read whose row the setting index gave: the compiled-in main
  // row of the name (NULL: it has none), and whether an override set may
  // hold it; the lookup then searches the defaults for neither again.
  bool row_known = false;
  bool known_in_a_set = false;
  const DefaultKnobRow* known_row = nullptr;
};

class KnobTable {
 public:
  KnobTable() = default;
  ~KnobTable();
  KnobTable(const KnobTable&) = delete;
  KnobTable& operator=(const KnobTable&) = delete;

  int count = 0;
  int capacity = 0;
  unsigned option_bits = 0;
  int sorted_count = 0;
  KnobItem* items = nullptr;
  KnobMeta* metas = nullptr;
  StringHunkPool strings;
  std::vector<const char*> source_names;
  DefaultKnobView* default_view = nullptr;  // owned
  ErrorStack* error_stack = nullptr;        // owned; NULL: errors to stderr
  // Every item's position by name; kept by insert_knob and sort_knob_table.
  KnobNameIndex name_index;

  bool has_defaults() const { return default_view && default_view->rows; }

  // Drops items, metadata, texts, sources, defaults and error stack; keeps
  // option_bits.
  void clear();
  // Exchanges the whole content, option bits included, with other's.
  void swap(KnobTable& other) noexcept;
};

// Sets the option bits, empties every field (no defaults) and installs a new
// empty error stack.
void init_knob_table(KnobTable& table, unsigned option_bits);

// Attaches the compiled-in main rows as the table's defaults, with per-row
// counters when with_counters.
void attach_default_knobs(KnobTable& table, bool with_counters);

// Appends a source name (pooled) and fills a fresh source record; the first
// source ever added is preceded by "<Detected>", "<Default>",
// "<Environment>" and "<Over>". Returns the new source's index.
int add_knob_source(const char* name, KnobTable& table, KnobSource& source);

// Counts every change to what a lookup answers: a store into or a clear of
// any knob table, a new subsystem or local name. A setting kept for reuse
// (kept_settings.h) is read again once this has moved.
unsigned long long knob_table_changes();
void count_knob_table_change();

// Stores or replaces a knob (see the .cpp for the rules).
void insert_knob(const char* name, const char* value, KnobTable& table, const KnobSource& source,
                 KnobLookupContext& context, bool as_multiline);

// The item named 'prefix.name' (or 'name' with no prefix), compared without
// case; NULL when none.
KnobItem* find_knob_item(const char* name, const char* prefix, const KnobTable& table);

// item_name against prefix + delimiter + name (or name alone with no
// prefix), letters as lower case, the delimiter itself exactly.
int compare_knob_key(const char* item_name, const char* prefix, const char* name, char delimiter);

// The raw value by the lookup order (local name, subsystem, plain name,
// defaults, record attribute, process configuration), or NULL.
const char* lookup_knob(const char* name, KnobTable& table, KnobLookupContext& context);

// Whether value equals the default text (see the .cpp for the rules).
bool value_equals_default(const char* default_text, const char* value, bool is_path);

// Sorts the items (and metadata) by key and makes the whole table sorted.
void sort_knob_table(KnobTable& table);

// The metadata of an item of this table, or NULL without metadata.
KnobMeta* knob_meta_of(const KnobTable& table, const KnobItem* item);

// Counters by name; each gives -1 when the knob or the metadata is missing.
int reset_knob_counters(const char* name, KnobTable& table);
int knob_use_count(const char* name, const KnobTable& table);
int knob_reference_count(const char* name, const KnobTable& table);
int increment_knob_use_count(const char* name, KnobTable& table);

}  // namespace quarlo
