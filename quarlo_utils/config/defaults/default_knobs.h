// The compiled-in parameter defaults: a constant, sorted table of every knob
// the system reads, with its default text, type, range and flags; the typed
// patterns of the names built at run time; 24 override
// sets (per subsystem and per cloud region) consulted before the main table;
// and the metaknob templates that configuration "use" lines pull in.
//
// The tables are generated at build time from default_knobs.table (one row
// per line) by scripts/gen_default_knobs.py. Every table is sorted by the
// ASCII comparison that folds letters to lower case (stricmp_ascii), never by
// the locale; every search is a bisection under that order. Nothing here
// allocates.
//
// The typed, range and index readers come in two forms: over the compiled-in
// tables, and over a DefaultKnobTables argument so that callers (and tests)
// can search a table of their own.
#pragma once

#include <cstdint>

namespace quarlo {

enum DefaultKnobType {
  DEFAULT_KNOB_STRING = 0,
  DEFAULT_KNOB_INT = 1,
  DEFAULT_KNOB_BOOL = 2,
  DEFAULT_KNOB_DOUBLE = 3,
  DEFAULT_KNOB_INT64 = 4,
};

// Bits of DefaultKnobValue::flags. Bits above 0x20 are kept as data only.
inline constexpr int DEFAULT_KNOB_TYPE_MASK = 0x0F;
inline constexpr int DEFAULT_KNOB_RANGED = 0x10;
inline constexpr int DEFAULT_KNOB_PATH = 0x20;

// The common head of every value shape: the default as configuration text
// (it may hold macro references and expressions) and the flag word, whose
// type bits say which shape follows.
struct DefaultKnobValue {
  const char* text;
  int flags;
};

struct DefaultKnobIntRange {
  int min;
  int max;
};
struct DefaultKnobDoubleRange {
  double min;
  double max;
};
struct DefaultKnobInt64Range {
  int64_t min;
  int64_t max;
};

// The typed shapes; `value` is the text's constant value, or 0 when the text
// is not a constant.
struct DefaultKnobIntValue {
  DefaultKnobValue head;
  int value;
};
struct DefaultKnobRangedIntValue {
  DefaultKnobValue head;
  int value;
  DefaultKnobIntRange range;
};
struct DefaultKnobBoolValue {
  DefaultKnobValue head;
  bool value;
};
struct DefaultKnobDoubleValue {
  DefaultKnobValue head;
  double value;
};
struct DefaultKnobRangedDoubleValue {
  DefaultKnobValue head;
  double value;
  DefaultKnobDoubleRange range;
};
struct DefaultKnobInt64Value {
  DefaultKnobValue head;
  int64_t value;
};
struct DefaultKnobRangedInt64Value {
  DefaultKnobValue head;
  int64_t value;
  DefaultKnobInt64Range range;
};

// A knob and its default; a NULL value is a known knob without a default.
struct DefaultKnobRow {
  const char* name;
  const DefaultKnobValue* value;
};

// A named, sorted group of rows: an override set or a metaknob category.
struct DefaultKnobTableSet {
  const char* name;
  const DefaultKnobRow* rows;
  int count;
};

static_assert(sizeof(DefaultKnobRow) == 16 && sizeof(DefaultKnobTableSet) == 24,
              "the row and set records keep their 64-bit layout");

inline constexpr int kDefaultKnobCount = 1175;
inline constexpr int kDefaultKnobPatternCount = 67;
inline constexpr int kDefaultKnobSetCount = 24;
inline constexpr int kMetaknobCount = 63;
inline constexpr int kMetaknobCategoryCount = 6;

// The generated tables.
extern const DefaultKnobRow default_knob_rows[kDefaultKnobCount];
extern const DefaultKnobTableSet default_knob_sets[kDefaultKnobSetCount];
// The settings whose names are built at run time: each name holds one
// "<WORD>", which stands for one or more letters, digits or '_'. Typed, with
// no default text.
extern const DefaultKnobRow default_knob_patterns[kDefaultKnobPatternCount];
// Flat template table: names "CATEGORY:Name", values of type string.
extern const DefaultKnobRow metaknob_rows[kMetaknobCount];
// Categories; their rows are named by the template name alone and share the
// flat rows' value records.
extern const DefaultKnobTableSet metaknob_categories[kMetaknobCategoryCount];

// The tables the readers search.
struct DefaultKnobTables {
  const DefaultKnobRow* rows;
  int count;
  const DefaultKnobTableSet* sets;  // override sets sorted by name, or NULL
  int set_count;
};
const DefaultKnobTables& compiled_default_knobs();

// ---- Row lookups. A dotted name is read as SET.KNOB.

// The main-table row with that name, or NULL.
const DefaultKnobRow* default_knob_main_row(const char* name);
const DefaultKnobRow* default_knob_main_row(const DefaultKnobTables& tables, const char* name);
// The row of that name in the override set of that name, or NULL. A '.' in
// set_name ends it, so "STARTD.IsStartd" names the set STARTD.
const DefaultKnobRow* default_knob_set_row(const char* set_name, const char* name);
const DefaultKnobRow* default_knob_set_row(const DefaultKnobTables& tables, const char* set_name,
                                           const char* name);
// Dotted: the set row (SET, KNOB), else the main row of the whole name.
// Undotted: the main row.
const DefaultKnobRow* default_knob_row_plain(const char* name);
const DefaultKnobRow* default_knob_row_plain(const DefaultKnobTables& tables, const char* name);
// The subsystem's own set row first (when a subsystem is given), then
// default_knob_row_plain.
const DefaultKnobRow* default_knob_row(const char* name, const char* subsystem);
const DefaultKnobRow* default_knob_row(const DefaultKnobTables& tables, const char* name,
                                       const char* subsystem);
// The rows of the override set named by name (up to its first '.'), when
// view_rows is the compiled-in main table or NULL; NULL and count 0 otherwise.
const DefaultKnobRow* default_knob_set_rows(const DefaultKnobRow* view_rows, const char* name,
                                            int* count);
// The row (or its text) of that name in the given set; NULL for a NULL set.
const DefaultKnobRow* default_set_find_row(const DefaultKnobTableSet* set, const char* name);
const char* default_set_find_text(const DefaultKnobTableSet* set, const char* name);

// The row a name built at run time reads (a pattern's) is found, like
// every other, through the setting index (setting_index.h).

// ---- Typed readers, by name and subsystem through default_knob_row. The
// value readers find nothing (found false) in a typed row with an empty
// text: it gives a type and range, and no default.

// The row's type; -1 without a row or a value; 0 when the value has no text.
int default_knob_type(const char* name, const char* subsystem);
int default_knob_type(const DefaultKnobTables& tables, const char* name, const char* subsystem);
// As default_knob_type, and whether the value carries a range.
int default_knob_type_ranged(const char* name, const char* subsystem, bool* ranged);
int default_knob_type_ranged(const DefaultKnobTables& tables, const char* name,
                             const char* subsystem, bool* ranged);
// int and bool values; an int64 value clamped to the int range (is_int64
// set, truncated set when the clamp changed it); other types 0, found false.
int default_knob_int(const char* name, const char* subsystem, bool* found, bool* is_int64,
                     bool* truncated);
int default_knob_int(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                     bool* found, bool* is_int64, bool* truncated);
// int and bool values; an int64 value's low 32 bits; other types 0, found
// false.
int default_knob_int_raw(const char* name, const char* subsystem, bool* found);
int default_knob_int_raw(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                         bool* found);
bool default_knob_bool(const char* name, const char* subsystem, bool* found);
bool default_knob_bool(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                       bool* found);
// int, bool, double and int64 values as a double; strings 0, found false.
double default_knob_double(const char* name, const char* subsystem, bool* found);
double default_knob_double(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                           bool* found);
// The row's text, or NULL.
const char* default_knob_text(const char* name, const char* subsystem);
const char* default_knob_text(const DefaultKnobTables& tables, const char* name,
                              const char* subsystem);
// Dotted: only the set row's text; undotted: the main row's text.
const char* default_knob_text_plain(const char* name);
const char* default_knob_text_plain(const DefaultKnobTables& tables, const char* name);

// ---- Range readers, by default_knob_row_plain (no subsystem set). Each
// returns 0 when it wrote a range and -1 otherwise.

// int and int64 rows; unranged: INT_MIN..INT_MAX; an int64 range is clamped
// to the int range.
int default_knob_int_range(const char* name, int* min, int* max);
int default_knob_int_range(const DefaultKnobTables& tables, const char* name, int* min, int* max);
// int and int64 rows; unranged: the full range of the row's own type.
int default_knob_int64_range(const char* name, int64_t* min, int64_t* max);
int default_knob_int64_range(const DefaultKnobTables& tables, const char* name, int64_t* min,
                             int64_t* max);
// double rows; unranged: DBL_MIN (the smallest positive normal double) to
// DBL_MAX, so 0.0 lies outside it.
int default_knob_double_range(const char* name, double* min, double* max);
int default_knob_double_range(const DefaultKnobTables& tables, const char* name, double* min,
                              double* max);

// ---- The same readers over one row's value (NULL: a row without one), for
// a read that found its row already (setting_index.h). Each answers as the
// reader by name above does for a name whose row holds that value.

int default_value_int(const DefaultKnobValue* value, bool* found, bool* is_int64, bool* truncated);
double default_value_double(const DefaultKnobValue* value, bool* found);
int default_value_int64_range(const DefaultKnobValue* value, int64_t* min, int64_t* max);
int default_value_double_range(const DefaultKnobValue* value, double* min, double* max);

// ---- Index-based accessors (index = position in the main table).

const DefaultKnobRow* default_knob_table(int* count);
// The index of the main row named name; failing that, for a dotted name, the
// index of the row named by the part after the first '.', with after_dot set
// to point at that part (else NULL); -1 when neither exists.
int default_knob_index(const char* name, const char** after_dot);
int default_knob_index(const DefaultKnobTables& tables, const char* name, const char** after_dot);
// NULL outside the table.
const char* default_knob_name_at(int index);
const char* default_knob_name_at(const DefaultKnobTables& tables, int index);
// NULL outside the table or without a value.
const char* default_knob_text_at(int index);
const char* default_knob_text_at(const DefaultKnobTables& tables, int index);
// As default_knob_type; 0 outside the table or without a value.
int default_knob_type_at(int index);
int default_knob_type_at(const DefaultKnobTables& tables, int index);
bool default_knob_is_path_at(int index);
bool default_knob_is_path_at(const DefaultKnobTables& tables, int index);
// Clears all three; for a ranged int, double or int64 row points the
// matching one at the row's range and returns the type (1, 3 or 4); else 0.
int default_knob_range_at(int index, const DefaultKnobIntRange** int_range,
                          const DefaultKnobDoubleRange** double_range,
                          const DefaultKnobInt64Range** int64_range);
int default_knob_range_at(const DefaultKnobTables& tables, int index,
                          const DefaultKnobIntRange** int_range,
                          const DefaultKnobDoubleRange** double_range,
                          const DefaultKnobInt64Range** int64_range);

struct DefaultKnobInfo {
  const char* name;
  const char* text;  // NULL without a value
  int type;          // 0 without a value
  bool has_value;
};
// Calls callback for every main row in order; stops at the first non-zero
// result and returns it.
int for_each_default_knob(int (*callback)(const DefaultKnobInfo& info, void* user), void* user);
int for_each_default_knob(const DefaultKnobTables& tables,
                          int (*callback)(const DefaultKnobInfo& info, void* user), void* user);

// ---- Metaknob templates.

// The category named by name up to its first ':' ("security:strong" finds
// SECURITY), or NULL.
const DefaultKnobTableSet* metaknob_category(const char* name);
// The index (0..62) of the flat row "category:name", compared without case,
// or -1.
int metaknob_index(const char* category, const char* name);
// The flat row at index, NULL outside 0..62.
const DefaultKnobRow* metaknob_at(int index);

}  // namespace quarlo
