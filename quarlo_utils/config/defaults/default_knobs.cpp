/*
 * Finds a knob's row by name and reads its default text, type, typed value or range out of that
 * row. A name lookup tries an override set where the name or subsystem points to one, then the
 * main table; the readers take the row's value record and use its flag word to choose the record
 * shape to read. Lookups over the compiled-in tables go through name indexes built on first use,
 * while a caller's own tables are bisected and so have to be sorted in the folded order used here.
 * Failure comes back as NULL, -1, or zero with a found flag, depending on the reader. The
 * overloads at the end forward to the same code with the compiled-in tables.
 */
#include "quarlo_utils/config/defaults/default_knobs.h"

#include <cfloat>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "quarlo_utils/config/defaults/name_bisect.h"
#include "quarlo_utils/config/defaults/row_name_index.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Folding goes to lower case, which decides where '_' (95) sorts: before 'a' (97), although it
// lies after 'A' (65). Tables sorted with upper-case folding would break the searches.
int fold_byte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// stricmp_ascii order where `end` (as well as NUL) ends either name: the set
// STARTD matches the keys "startd" and "STARTD.IsStartd".
int compare_until(const char* a, const char* b, char end) {
  for (;; ++a, ++b) {
    // Reading the end character as 0 makes it act like NUL. For "STARTD.IsStartd" against "startd"
    // with end '.', both sides are 0 at position 6 and the names compare equal. Bytes are taken as
    // unsigned, so those above 127 sort after the ASCII ones whatever the signedness of char.
    const int ca = *a == end ? 0 : fold_byte(static_cast<unsigned char>(*a));
    const int cb = *b == end ? 0 : fold_byte(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int compare_set_name(const char* a, const char* b) { return compare_until(a, b, '.'); }
int compare_category_name(const char* a, const char* b) { return compare_until(a, b, ':'); }

// stricmp_ascii of a row name against the text category ':' name, without
// building that text.
int compare_joined(const char* row, const char* category, const char* name) {
  // The three parts are walked as one run while row keeps advancing across them. A row that ends
  // early gives 0 against a non-zero byte, so the function returns before row moves past its
  // terminator.
  for (const char* part : {category, ":", name}) {
    for (const char* p = part; *p; ++p, ++row) {
      const int ca = fold_byte(static_cast<unsigned char>(*row));
      const int cb = fold_byte(static_cast<unsigned char>(*p));
      if (ca != cb) return ca - cb;
    }
  }
  // All parts matched, so what is left of row decides: 0 at its end means equal, and any further
  // character puts the row after the joined text.
  return fold_byte(static_cast<unsigned char>(*row));
}

// The mask drops the range and path bits: flags 0x11 give type 1 (int), and 0x20 gives type 0
// (string).
int type_of(const DefaultKnobValue* value) { return value->flags & DEFAULT_KNOB_TYPE_MASK; }
bool is_ranged(const DefaultKnobValue* value) { return (value->flags & DEFAULT_KNOB_RANGED) != 0; }

// The shapes share their head, so a pointer to the head is a pointer to the
// whole record.
template <class Shape>
const Shape& shape_of(const DefaultKnobValue* value) {
  // Nothing is checked here. The caller must have read the type and range bits first, since a
  // Shape that differs from the real record would read the wrong bytes or run past its end.
  return *reinterpret_cast<const Shape*>(value);
}

// The ranged and unranged records are separate types, so the range bit picks which one to read.
// The caller has already established that the type is int; the double and int64 versions below
// work the same way.
int int_value(const DefaultKnobValue* v) {
  return is_ranged(v) ? shape_of<DefaultKnobRangedIntValue>(v).value
                      : shape_of<DefaultKnobIntValue>(v).value;
}
double double_value(const DefaultKnobValue* v) {
  return is_ranged(v) ? shape_of<DefaultKnobRangedDoubleValue>(v).value
                      : shape_of<DefaultKnobDoubleValue>(v).value;
}
int64_t int64_value(const DefaultKnobValue* v) {
  return is_ranged(v) ? shape_of<DefaultKnobRangedInt64Value>(v).value
                      : shape_of<DefaultKnobInt64Value>(v).value;
}
bool bool_value(const DefaultKnobValue* v) { return shape_of<DefaultKnobBoolValue>(v).value; }

// Values outside int stick to the nearer end: 3000000000 becomes 2147483647. The comparisons are
// made in 64 bits, before the narrowing cast.
int clamp_to_int(int64_t v) {
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Lets the readers report through optional outputs: a caller that does not need a flag passes
// NULL.
void set_flag(bool* flag, bool value) {
  if (flag) *flag = value;
}

const DefaultKnobValue* value_of(const DefaultKnobRow* row) { return row ? row->value : nullptr; }

// The value of a row that gives a default: a typed row with an empty text
// has a type and range only, and leaves the reader's default in place.
const DefaultKnobValue* default_of(const DefaultKnobRow* row) {
  const DefaultKnobValue* value = value_of(row);
  return value && value->text && *value->text ? value : nullptr;
}

// The compiled-in rows and sets by name, made once.
const RowNameIndex<DefaultKnobRow>& compiled_row_index() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together.
  static const RowNameIndex<DefaultKnobRow> index(default_knob_rows, kDefaultKnobCount, '\0');
  return index;
}
const RowNameIndex<DefaultKnobTableSet>& compiled_set_index() {
  // The '.' is the same end character that compare_set_name stops at, so a set is looked up by the
  // part of the key before its first dot.
  static const RowNameIndex<DefaultKnobTableSet> index(default_knob_sets, kDefaultKnobSetCount,
                                                       '.');
  return index;
}

const DefaultKnobTableSet* find_set(const DefaultKnobTables& tables, const char* set_name) {
  // Both the pointer and the count must match. A view over part of the compiled-in sets takes the
  // bisection instead, so it cannot find sets beyond its own count.
  if (tables.sets == default_knob_sets && tables.set_count == kDefaultKnobSetCount) {
    return compiled_set_index().find(set_name, compare_set_name);
  }
  return bisect_rows_by_name(tables.sets, tables.set_count, set_name, compare_set_name);
}

const DefaultKnobRow* row_at(const DefaultKnobTables& tables, int index) {
  return (index < 0 || index >= tables.count) ? nullptr : &tables.rows[index];
}

// The initializers are addresses and constants, so this needs no run-time construction and can be
// read while other static objects are still being built.
const DefaultKnobTables compiled = {default_knob_rows, kDefaultKnobCount, default_knob_sets,
                                    kDefaultKnobSetCount};

}  // namespace

const DefaultKnobTables& compiled_default_knobs() { return compiled; }

// ---- Row lookups

const DefaultKnobRow* default_knob_main_row(const DefaultKnobTables& tables, const char* name) {
  // The index covers the full compiled-in array, so a table that is shorter or lives elsewhere is
  // bisected over its own rows.
  if (tables.rows == default_knob_rows && tables.count == kDefaultKnobCount) {
    return compiled_row_index().find(name, stricmp_ascii);
  }
  return bisect_rows_by_name(tables.rows, tables.count, name, stricmp_ascii);
}

const DefaultKnobRow* default_knob_set_row(const DefaultKnobTables& tables, const char* set_name,
                                           const char* name) {
  if (!set_name) return nullptr;
  // An unknown set gives a NULL set here, which default_set_find_row turns into a NULL row.
  return default_set_find_row(find_set(tables, set_name), name);
}

const DefaultKnobRow* default_knob_row_plain(const DefaultKnobTables& tables, const char* name) {
  if (!name) return nullptr;
  if (const char* dot = strchr(name, '.')) {
    // The whole dotted name is passed as the set name, because the set comparison stops at the
    // '.'; no copy of the prefix is needed. "STARTD.IsStartd" looks for IsStartd in set STARTD,
    // and on a miss the main table is searched for the full dotted text.
    if (const DefaultKnobRow* row = default_knob_set_row(tables, name, dot + 1)) return row;
  }
  return default_knob_main_row(tables, name);
}

const DefaultKnobRow* default_knob_row(const DefaultKnobTables& tables, const char* name,
                                       const char* subsystem) {
  if (subsystem) {
    // The name is looked up in the subsystem's set as it stands, dots included; splitting at a dot
    // happens only in the fallback below.
    if (const DefaultKnobRow* row = default_knob_set_row(tables, subsystem, name)) return row;
  }
  return default_knob_row_plain(tables, name);
}

const DefaultKnobRow* default_knob_set_rows(const DefaultKnobRow* view_rows, const char* name,
                                            int* count) {
  if (count) *count = 0;
  // A caller's own table has no compiled-in overrides, so for such a view the answer is NULL, with
  // the count already cleared.
  if (!name || (view_rows && view_rows != default_knob_rows)) return nullptr;
  const DefaultKnobTableSet* set = find_set(compiled, name);
  if (!set) return nullptr;
  if (count) *count = set->count;
  return set->rows;
}

const DefaultKnobRow* default_set_find_row(const DefaultKnobTableSet* set, const char* name) {
  if (!set) return nullptr;
  return bisect_rows_by_name(set->rows, set->count, name, stricmp_ascii);
}

const char* default_set_find_text(const DefaultKnobTableSet* set, const char* name) {
  const DefaultKnobValue* value = value_of(default_set_find_row(set, name));
  // An empty text is returned as "", so NULL here means no set, no row, no value or no text.
  return value ? value->text : nullptr;
}

// ---- Typed readers

int default_knob_type_ranged(const DefaultKnobTables& tables, const char* name,
                             const char* subsystem, bool* ranged) {
  set_flag(ranged, false);
  const DefaultKnobValue* value = value_of(default_knob_row(tables, name, subsystem));
  if (!value) return -1;
  // The range flag is reported even when the value has no text and the returned type is 0. An
  // empty text still gives the row's real type, unlike in the value readers.
  set_flag(ranged, is_ranged(value));
  return value->text ? type_of(value) : 0;
}

int default_knob_type(const DefaultKnobTables& tables, const char* name, const char* subsystem) {
  return default_knob_type_ranged(tables, name, subsystem, nullptr);
}

int default_knob_int(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                     bool* found, bool* is_int64, bool* truncated) {
  return default_value_int(value_of(default_knob_row(tables, name, subsystem)), found, is_int64,
                           truncated);
}

int default_value_int(const DefaultKnobValue* row_value, bool* found, bool* is_int64,
                      bool* truncated) {
  // The flags are cleared before any return, so a caller can trust them on each path, including a
  // missing row or a type that does not convert.
  set_flag(found, false);
  set_flag(is_int64, false);
  set_flag(truncated, false);
  const DefaultKnobValue* value =
      row_value && row_value->text && *row_value->text ? row_value : nullptr;
  if (!value) return 0;
  switch (type_of(value)) {
    case DEFAULT_KNOB_INT: set_flag(found, true); return int_value(value);
    case DEFAULT_KNOB_BOOL: set_flag(found, true); return bool_value(value) ? 1 : 0;
    // A default of 5000000000 returns 2147483647 with is_int64 and truncated both set; one of 5000
    // returns 5000 with is_int64 alone set.
    case DEFAULT_KNOB_INT64: {
      const int64_t wide = int64_value(value);
      const int clamped = clamp_to_int(wide);
      set_flag(found, true);
      set_flag(is_int64, true);
      set_flag(truncated, clamped != wide);
      return clamped;
    }
    // String and double rows end here with found still false, which tells this 0 apart from a real
    // default of 0.
    default: return 0;
  }
}

int default_knob_int_raw(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                         bool* found) {
  set_flag(found, false);
  const DefaultKnobValue* value = default_of(default_knob_row(tables, name, subsystem));
  if (!value) return 0;
  switch (type_of(value)) {
    case DEFAULT_KNOB_INT: set_flag(found, true); return int_value(value);
    case DEFAULT_KNOB_BOOL: set_flag(found, true); return bool_value(value) ? 1 : 0;
    case DEFAULT_KNOB_INT64:
      set_flag(found, true);
      // The cast to uint32_t reduces the value modulo 2^32, so 5000000000 comes back as 705032704,
      // where default_value_int would clamp it.
      return static_cast<int>(static_cast<uint32_t>(int64_value(value)));
    default: return 0;
  }
}

bool default_knob_bool(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                       bool* found) {
  // A missing or unconvertible default also reads as false, so a caller that must tell the two
  // apart has to look at found.
  return default_knob_int_raw(tables, name, subsystem, found) != 0;
}

double default_knob_double(const DefaultKnobTables& tables, const char* name, const char* subsystem,
                           bool* found) {
  return default_value_double(value_of(default_knob_row(tables, name, subsystem)), found);
}

double default_value_double(const DefaultKnobValue* row_value, bool* found) {
  set_flag(found, false);
  const DefaultKnobValue* value =
      row_value && row_value->text && *row_value->text ? row_value : nullptr;
  if (!value) return 0.0;
  switch (type_of(value)) {
    case DEFAULT_KNOB_INT: set_flag(found, true); return int_value(value);
    case DEFAULT_KNOB_BOOL: set_flag(found, true); return bool_value(value) ? 1.0 : 0.0;
    case DEFAULT_KNOB_DOUBLE: set_flag(found, true); return double_value(value);
    // A double holds integers exactly up to 2^53; beyond that the nearest one is returned, so
    // 9007199254740993 reads as 9007199254740992.
    case DEFAULT_KNOB_INT64: set_flag(found, true); return static_cast<double>(int64_value(value));
    default: return 0.0;
  }
}

const char* default_knob_text(const DefaultKnobTables& tables, const char* name,
                              const char* subsystem) {
  const DefaultKnobValue* value = value_of(default_knob_row(tables, name, subsystem));
  return value ? value->text : nullptr;
}

const char* default_knob_text_plain(const DefaultKnobTables& tables, const char* name) {
  if (!name) return nullptr;
  const char* dot = strchr(name, '.');
  // A dotted name that misses its set stops here with NULL, whereas default_knob_row_plain would
  // go on to the main table.
  const DefaultKnobValue* value = value_of(dot ? default_knob_set_row(tables, name, dot + 1)
                                               : default_knob_main_row(tables, name));
  return value ? value->text : nullptr;
}

// ---- Range readers

int default_knob_int64_range(const DefaultKnobTables& tables, const char* name, int64_t* min,
                             int64_t* max) {
  return default_value_int64_range(value_of(default_knob_row_plain(tables, name)), min, max);
}

int default_value_int64_range(const DefaultKnobValue* value, int64_t* min, int64_t* max) {
  if (!value) return -1;
  // The text is not consulted, so a typed row with an empty text still gives its range. For other
  // types -1 is returned and min and max are left as they were.
  const int type = type_of(value);
  if (type == DEFAULT_KNOB_INT) {
    const DefaultKnobIntRange range = is_ranged(value)
                                          ? shape_of<DefaultKnobRangedIntValue>(value).range
                                          : DefaultKnobIntRange{INT_MIN, INT_MAX};
    *min = range.min;
    *max = range.max;
    return 0;
  }
  if (type == DEFAULT_KNOB_INT64) {
    const DefaultKnobInt64Range range = is_ranged(value)
                                            ? shape_of<DefaultKnobRangedInt64Value>(value).range
                                            : DefaultKnobInt64Range{INT64_MIN, INT64_MAX};
    *min = range.min;
    *max = range.max;
    return 0;
  }
  return -1;
}

// The 64-bit range held to int: an unranged 64-bit setting reads as the
// whole int range.
int default_knob_int_range(const DefaultKnobTables& tables, const char* name, int* min, int* max) {
  int64_t wide_min = 0;
  int64_t wide_max = 0;
  // The bounds are read into 64-bit locals first, so the caller's ints are written only on
  // success. A stored range of 0..5000000000 is returned as 0..2147483647.
  if (default_knob_int64_range(tables, name, &wide_min, &wide_max) != 0) return -1;
  *min = clamp_to_int(wide_min);
  *max = clamp_to_int(wide_max);
  return 0;
}

int default_knob_double_range(const DefaultKnobTables& tables, const char* name, double* min,
                              double* max) {
  return default_value_double_range(value_of(default_knob_row_plain(tables, name)), min, max);
}

int default_value_double_range(const DefaultKnobValue* value, double* min, double* max) {
  // The type must be double exactly; int and int64 rows are refused with -1 and no output is
  // written.
  if (!value || type_of(value) != DEFAULT_KNOB_DOUBLE) return -1;
  const DefaultKnobDoubleRange range = is_ranged(value)
                                           ? shape_of<DefaultKnobRangedDoubleValue>(value).range
                                           : DefaultKnobDoubleRange{DBL_MIN, DBL_MAX};
  *min = range.min;
  *max = range.max;
  return 0;
}

// ---- Index-based accessors

const DefaultKnobRow* default_knob_table(int* count) {
  if (count) *count = kDefaultKnobCount;
  return default_knob_rows;
}

int default_knob_index(const DefaultKnobTables& tables, const char* name, const char** after_dot) {
  if (after_dot) *after_dot = nullptr;
  if (!name) return -1;
  // The whole name is tried first, so a main row whose own name holds a dot wins over the row
  // named by the part after it. Override sets are not consulted, since an index refers to the main
  // table.
  if (const DefaultKnobRow* row = default_knob_main_row(tables, name)) {
    return static_cast<int>(row - tables.rows);
  }
  const char* dot = strchr(name, '.');
  if (!dot) return -1;
  const DefaultKnobRow* row = default_knob_main_row(tables, dot + 1);
  if (!row) return -1;
  // Set only once the shorter name was found, so a non-NULL after_dot tells the caller that the
  // prefix was dropped. It points into the caller's name and lives as long as that does.
  if (after_dot) *after_dot = dot + 1;
  return static_cast<int>(row - tables.rows);
}

const char* default_knob_name_at(const DefaultKnobTables& tables, int index) {
  const DefaultKnobRow* row = row_at(tables, index);
  return row ? row->name : nullptr;
}

const char* default_knob_text_at(const DefaultKnobTables& tables, int index) {
  const DefaultKnobValue* value = value_of(row_at(tables, index));
  return value ? value->text : nullptr;
}

int default_knob_type_at(const DefaultKnobTables& tables, int index) {
  const DefaultKnobValue* value = value_of(row_at(tables, index));
  // 0 is also the string type, so this result alone does not tell a string row from a missing one.
  return (value && value->text) ? type_of(value) : 0;
}

bool default_knob_is_path_at(const DefaultKnobTables& tables, int index) {
  const DefaultKnobValue* value = value_of(row_at(tables, index));
  return value && (value->flags & DEFAULT_KNOB_PATH) != 0;
}

int default_knob_range_at(const DefaultKnobTables& tables, int index,
                          const DefaultKnobIntRange** int_range,
                          const DefaultKnobDoubleRange** double_range,
                          const DefaultKnobInt64Range** int64_range) {
  if (int_range) *int_range = nullptr;
  if (double_range) *double_range = nullptr;
  if (int64_range) *int64_range = nullptr;
  const DefaultKnobValue* value = value_of(row_at(tables, index));
  // An unranged row gives 0 and no limits, whereas the range readers by name fill in the type's
  // default bounds.
  if (!value || !is_ranged(value)) return 0;
  switch (type_of(value)) {
    case DEFAULT_KNOB_INT:
      // The pointer leads into the value record itself, so it stays valid as long as the table
      // does. The type is returned even when the caller passed NULL for the matching output.
      if (int_range) *int_range = &shape_of<DefaultKnobRangedIntValue>(value).range;
      return DEFAULT_KNOB_INT;
    case DEFAULT_KNOB_DOUBLE:
      if (double_range) *double_range = &shape_of<DefaultKnobRangedDoubleValue>(value).range;
      return DEFAULT_KNOB_DOUBLE;
    case DEFAULT_KNOB_INT64:
      if (int64_range) *int64_range = &shape_of<DefaultKnobRangedInt64Value>(value).range;
      return DEFAULT_KNOB_INT64;
    default: return 0;
  }
}

int for_each_default_knob(const DefaultKnobTables& tables,
                          int (*callback)(const DefaultKnobInfo& info, void* user), void* user) {
  for (int i = 0; i < tables.count; ++i) {
    const DefaultKnobValue* value = tables.rows[i].value;
    // The info record is a local rebuilt for each row, so a callback that wants to keep it must
    // copy it; the name and text pointers belong to the table.
    const DefaultKnobInfo info{tables.rows[i].name, value ? value->text : nullptr,
                               value ? type_of(value) : 0, value != nullptr};
    if (const int result = callback(info, user)) return result;
  }
  // Reached when each callback returned 0, and also for an empty table.
  return 0;
}

// ---- Metaknob templates

const DefaultKnobTableSet* metaknob_category(const char* name) {
  return bisect_rows_by_name(metaknob_categories, kMetaknobCategoryCount, name,
                             compare_category_name);
}

int metaknob_index(const char* category, const char* name) {
  if (!category || !name) return -1;
  // Both bounds are inclusive and mid is excluded after each probe, so the span shrinks until lo
  // passes hi. With 63 rows the first probe is row 31 and at most six are made. The rows must be
  // sorted by their full "CATEGORY:Name" text in folded order, where ':' (58) comes before the
  // letters and '_'.
  int lo = 0;
  int hi = kMetaknobCount - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int order = compare_joined(metaknob_rows[mid].name, category, name);
    // A negative order means the row sorts before the wanted text, so the search goes on in the
    // upper half.
    if (order < 0) {
      lo = mid + 1;
    } else if (order > 0) {
      hi = mid - 1;
    } else {
      return mid;
    }
  }
  return -1;
}

const DefaultKnobRow* metaknob_at(int index) {
  // The -1 of a failed metaknob_index gives NULL here, so the two calls can be chained without a
  // check between them.
  return (index < 0 || index >= kMetaknobCount) ? nullptr : &metaknob_rows[index];
}

// ---- The same readers over the compiled-in tables

const DefaultKnobRow* default_knob_main_row(const char* name) {
  // The extra argument selects the overload that takes tables. Because compiled holds the exact
  // compiled-in pointers and counts, these forwarders reach the prebuilt indexes rather than the
  // bisection.
  return default_knob_main_row(compiled, name);
}
const DefaultKnobRow* default_knob_set_row(const char* set_name, const char* name) {
  return default_knob_set_row(compiled, set_name, name);
}
const DefaultKnobRow* default_knob_row_plain(const char* name) {
  return default_knob_row_plain(compiled, name);
}
const DefaultKnobRow* default_knob_row(const char* name, const char* subsystem) {
  return default_knob_row(compiled, name, subsystem);
}
int default_knob_type(const char* name, const char* subsystem) {
  return default_knob_type(compiled, name, subsystem);
}
int default_knob_type_ranged(const char* name, const char* subsystem, bool* ranged) {
  return default_knob_type_ranged(compiled, name, subsystem, ranged);
}
int default_knob_int(const char* name, const char* subsystem, bool* found, bool* is_int64,
                     bool* truncated) {
  return default_knob_int(compiled, name, subsystem, found, is_int64, truncated);
}
int default_knob_int_raw(const char* name, const char* subsystem, bool* found) {
  return default_knob_int_raw(compiled, name, subsystem, found);
}
bool default_knob_bool(const char* name, const char* subsystem, bool* found) {
  return default_knob_bool(compiled, name, subsystem, found);
}
double default_knob_double(const char* name, const char* subsystem, bool* found) {
  return default_knob_double(compiled, name, subsystem, found);
}
const char* default_knob_text(const char* name, const char* subsystem) {
  return default_knob_text(compiled, name, subsystem);
}
const char* default_knob_text_plain(const char* name) {
  return default_knob_text_plain(compiled, name);
}
int default_knob_int_range(const char* name, int* min, int* max) {
  return default_knob_int_range(compiled, name, min, max);
}
int default_knob_int64_range(const char* name, int64_t* min, int64_t* max) {
  return default_knob_int64_range(compiled, name, min, max);
}
int default_knob_double_range(const char* name, double* min, double* max) {
  return default_knob_double_range(compiled, name, min, max);
}
int default_knob_index(const char* name, const char** after_dot) {
  return default_knob_index(compiled, name, after_dot);
}
// The bounds check happens in row_at, against the compiled-in count, so an index of -1 or 1175 is
// answered with NULL, 0 or false.
const char* default_knob_name_at(int index) { return default_knob_name_at(compiled, index); }
const char* default_knob_text_at(int index) { return default_knob_text_at(compiled, index); }
int default_knob_type_at(int index) { return default_knob_type_at(compiled, index); }
bool default_knob_is_path_at(int index) { return default_knob_is_path_at(compiled, index); }
int default_knob_range_at(int index, const DefaultKnobIntRange** int_range,
                          const DefaultKnobDoubleRange** double_range,
                          const DefaultKnobInt64Range** int64_range) {
  return default_knob_range_at(compiled, index, int_range, double_range, int64_range);
}
int for_each_default_knob(int (*callback)(const DefaultKnobInfo& info, void* user), void* user) {
  return for_each_default_knob(compiled, callback, user);
}

}  // namespace quarlo
