/*
 * Keeps named settings in a growable array, with optional metadata in a second array that shares
 * its indexes. A store first looks the name up in the hash index: a known name has its text
 * replaced in place, while a new one is appended unless a compiled-in default already answers for
 * it. Appended items form an unsorted tail, which is merged into the sorted head when it grows
 * long. Items, metadata and index slots must move together, because a position found in the index
 * is used directly in both arrays. Growing and sorting move items, so a pointer to an item or its
 * metadata lasts only until the next insert or sort.
 */
#include "quarlo_utils/config/table/knob_table.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>

#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// The order must match KNOB_SOURCE_DETECTED to KNOB_SOURCE_OVER (0 to 3), since a source number is
// an index into the list that begins with these.
const char* const kTableFixedSourceNames[] = {"<Detected>", "<Default>", "<Environment>", "<Over>"};

// The unsorted tail is never merged in while shorter than this.
constexpr int64_t kLongestUnsortedTail = 64;

// ASCII folding, whatever the process locale.
int lower_byte(char c) {
  // Going through unsigned char keeps bytes above 127 positive, so the order does not depend on
  // whether plain char is signed.
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

// The default row that speaks for name: the main row of the whole name, else
// of the part after its first '.'. found_whole tells which.
int default_row_index(const KnobTable& table, const char* name, bool* found_whole) {
  *found_whole = false;
  if (!table.has_defaults()) return -1;
  const char* after_dot = nullptr;
  const int index = default_knob_index(table.default_view->tables(), name, &after_dot);
  *found_whole = index >= 0 && !after_dot;
  return index;
}

const char* default_text_at(const KnobTable& table, int index) {
  if (index < 0) return nullptr;
  return default_knob_text_at(table.default_view->tables(), index);
}

bool default_is_path_at(const KnobTable& table, int index) {
  if (index < 0 || !table.has_defaults()) return false;
  return default_knob_is_path_at(table.default_view->tables(), index);
}

void* grow_array(void* block, size_t bytes) {
  void* grown = realloc(block, bytes);
  // No partial table: running out here ends the process.
  if (!grown) EXCEPT("Assertion ERROR on (%s)", "knob table growth");
  return grown;
}

// Capacity goes 32, 64, 128 and so on. Both arrays grow in step so that one index serves both, and
// the metadata array first comes into being here, at the first growth of a table that keeps
// metadata. The added slots are uninitialised until an insert fills them.
void grow_table(KnobTable& table) {
  const int new_capacity = table.capacity > 0 ? table.capacity * 2 : 32;
  table.items = static_cast<KnobItem*>(
      grow_array(table.items, sizeof(KnobItem) * static_cast<size_t>(new_capacity)));
  if (table.metas || (table.option_bits & KNOB_TABLE_KEEP_META)) {
    table.metas = static_cast<KnobMeta*>(
        grow_array(table.metas, sizeof(KnobMeta) * static_cast<size_t>(new_capacity)));
  }
  table.capacity = new_capacity;
}

bool holds_newline(const char* text) { return text && strchr(text, '\n'); }

// Copies only where the definition stands. The counters, the position and the default row are left
// alone, so a knob that is defined again keeps its counts.
void copy_source_fields(KnobMeta& meta, const KnobSource& source) {
  meta.source = source.source;
  meta.line = source.line;
  meta.template_index = source.template_index;
  meta.template_line = source.template_line;
}

// Relaxed order is enough to count each change once. It does not make the table's own memory
// visible to another thread, so the counter cannot stand in for a lock.
std::atomic<unsigned long long> changes_to_knob_tables{1};

}  // namespace

void count_knob_table_change() { changes_to_knob_tables.fetch_add(1, std::memory_order_relaxed); }

unsigned long long knob_table_changes() {
  return changes_to_knob_tables.load(std::memory_order_relaxed);
}

KnobTable::~KnobTable() { clear(); }

// Item names, texts and source names can point into the string pool, so all of them go together
// with it. Pointers and counts are reset as well, which lets the destructor or a second clear run
// after this one without freeing twice.
void KnobTable::clear() {
  count_knob_table_change();
  free(items);
  free(metas);
  items = nullptr;
  metas = nullptr;
  count = capacity = sorted_count = 0;
  strings.clear();
  name_index.clear();
  source_names.clear();
  if (default_view) free(default_view->counters);
  delete default_view;
  default_view = nullptr;
  delete error_stack;
  error_stack = nullptr;
}

// The pool and the name index must travel with the items: the items point into the one, and the
// other holds their positions. One counted change covers both tables, because the counter is
// shared by the whole process.
void KnobTable::swap(KnobTable& other) noexcept {
  count_knob_table_change();
  std::swap(count, other.count);
  std::swap(capacity, other.capacity);
  std::swap(option_bits, other.option_bits);
  std::swap(sorted_count, other.sorted_count);
  std::swap(items, other.items);
  std::swap(metas, other.metas);
  strings.swap(other.strings);
  source_names.swap(other.source_names);
  std::swap(default_view, other.default_view);
  std::swap(error_stack, other.error_stack);
  std::swap(name_index, other.name_index);
}

void init_knob_table(KnobTable& table, unsigned option_bits) {
  table.clear();
  table.option_bits = option_bits;
  table.error_stack = new ErrorStack;
}

// Replaces any view attached before, and its counters with it, so counts start again from zero.
// The rows and sets are compiled in and only pointed at; the table owns just the view and the
// counters.
void attach_default_knobs(KnobTable& table, bool with_counters) {
  if (table.default_view) free(table.default_view->counters);
  delete table.default_view;
  auto* view = new DefaultKnobView;
  view->rows = default_knob_rows;
  view->count = kDefaultKnobCount;
  view->sets = default_knob_sets;
  view->set_count = kDefaultKnobSetCount;
  if (with_counters) {
    view->counters = static_cast<KnobCounters*>(calloc(kDefaultKnobCount, sizeof(KnobCounters)));
    if (!view->counters) EXCEPT("Assertion ERROR on (%s)", "default knob counters");
  }
  table.default_view = view;
}

// The fixed names take indexes 0 to 3, so the first source added gets 4. The source record is
// reset first, which clears its line, its template fields and both flags.
int add_knob_source(const char* name, KnobTable& table, KnobSource& source) {
  if (table.source_names.empty()) {
    for (const char* fixed : kTableFixedSourceNames) table.source_names.push_back(fixed);
  }
  table.source_names.push_back(table.strings.insert(name ? name : ""));
  source = KnobSource{};
  source.source = static_cast<uint16_t>(table.source_names.size() - 1);
  return source.source;
}

int compare_knob_key(const char* item_name, const char* prefix, const char* name, char delimiter) {
  if (!prefix) return stricmp_ascii(item_name, name);
  const unsigned char* a = reinterpret_cast<const unsigned char*>(item_name);
  for (const char* p = prefix; *p; ++p, ++a) {
    // An item name shorter than the prefix stops here: its closing zero byte differs from the
    // prefix letter, so the loop does not read past the end. With prefix "schedd" and name "log",
    // the item "SCHEDD.LOG" passes this loop, matches the dot exactly and then compares "LOG" with
    // "log" as equal.
    const int diff = lower_byte(static_cast<char>(*a)) - lower_byte(*p);
    if (diff || !*a) return diff;
  }
  if (*a != static_cast<unsigned char>(delimiter)) {
    return static_cast<int>(*a) - static_cast<unsigned char>(delimiter);
  }
  return stricmp_ascii(reinterpret_cast<const char*>(a + 1), name);
}

KnobItem* find_knob_item(const char* name, const char* prefix, const KnobTable& table) {
  if (!name) return nullptr;
  // Only a dotted name can be 'prefix.name'.
  if (prefix && !table.name_index.has_dotted_names()) return nullptr;
  // Names are unique without regard to case: the one item whose key equals
  // is the one the tail scan and the binary search would find.
  const int position = table.name_index.find(knob_key_hash(prefix, name, '.'), [&](int at) {
    return compare_knob_key(table.items[at].name, prefix, name, '.') == 0;
  });
  return position >= 0 ? &table.items[position] : nullptr;
}

// The index comes from pointer subtraction, so item must lie in this table's current array, not in
// another table or in an array since reallocated.
KnobMeta* knob_meta_of(const KnobTable& table, const KnobItem* item) {
  if (!table.metas || !item) return nullptr;
  return &table.metas[item - table.items];
}

bool value_equals_default(const char* default_text, const char* value, bool is_path) {
  if (!default_text || !value) return !default_text && !value;
  if (strcmp(default_text, value) == 0) return true;
  // A difference in case alone is forgiven only for paths and for true and false: "TRUE" equals
  // "True", but for a knob that is not a path "Foo" differs from "foo".
  if (stricmp_ascii(default_text, value) == 0) {
    return is_path || stricmp_ascii(default_text, "true") == 0 ||
           stricmp_ascii(default_text, "false") == 0;
  }
  if (!is_path) return false;
  const char* a = default_text;
  const char* b = value;
  // In paths either slash matches the other, so "C:\Logs/a" equals "c:/logs\a". Both texts must
  // also end together: "/logs" and "/logs/" differ.
  for (; *a && *b; ++a, ++b) {
    const bool separators = (*a == '/' || *a == '\\') && (*b == '/' || *b == '\\');
    if (!separators && lower_byte(*a) != lower_byte(*b)) return false;
  }
  return !*a && !*b;
}

// A null name or value stores nothing and does not count as a change. Otherwise the change is
// counted before it is known whether the stored text will differ, so a repeated store of the same
// value also makes kept settings be read again.
void insert_knob(const char* name, const char* value, KnobTable& table, const KnobSource& source,
                 KnobLookupContext& context, bool as_multiline) {
  if (!name || !value) return;
  count_knob_table_change();

  // A knob already in the table stays there even when its new value equals the default; with
  // metadata, a flag records that.
  if (KnobItem* item = find_knob_item(name, nullptr, table)) {
    // A reference to the knob itself means its previous value.
    char* expanded = expand_self_references(value, name, table, context);
    // An unchanged text keeps its present pointer instead of going into the pool again.
    if (strcmp(expanded, item->text ? item->text : "") != 0) {
      item->text = table.strings.insert(expanded);
    }
    if (KnobMeta* meta = knob_meta_of(table, item)) {
      copy_source_fields(*meta, source);
      // Drops the flags that describe the old value or the old source, then sets them anew from
      // the new ones.
      uint32_t bits =
          meta->bits & ~(KNOB_EQUALS_DEFAULT | KNOB_INTERNAL | KNOB_FROM_DEFAULTS | KNOB_MULTILINE);
      if (source.internal) bits |= KNOB_INTERNAL;
      if (as_multiline || holds_newline(item->text)) bits |= KNOB_MULTILINE;
      bool found_whole = false;
      const char* default_text =
          default_text_at(table, default_row_index(table, name, &found_whole));
      // An item may point at the default's own text, so equal pointers settle the question without
      // comparing characters.
      if ((default_text && default_text == item->text) ||
          (default_text && value_equals_default(default_text, item->text,
                                                default_is_path_at(table, meta->default_index)))) {
        bits |= KNOB_EQUALS_DEFAULT;
      }
      meta->bits = bits;
    }
    free(expanded);
    return;
  }

  // Grows one item early: with capacity 32 and 31 items stored, the next new knob doubles the
  // arrays first. This must come before the references into the arrays are taken below, since
  // growing may move them.
  if (table.count + 1 >= table.capacity) grow_table(table);

  bool found_whole = false;
  const int row = default_row_index(table, name, &found_whole);
  const char* default_text = default_text_at(table, row);
  const bool is_path = default_is_path_at(table, row);
  bool equals_default = false;
  const char* text = nullptr;
  if (row >= 0 && value_equals_default(default_text, value, is_path)) {
    // Lookups find the default anyway.
    if (found_whole && !(table.option_bits & KNOB_TABLE_STORE_DEFAULTS)) return;
    equals_default = true;
    text = default_text;
  }
  const char* row_name = row >= 0 ? table.default_view->rows[row].name : nullptr;
  KnobItem& item = table.items[table.count];
  // The row's name is shared only when it is spelled exactly alike; otherwise the spelling given
  // here is pooled and kept.
  item.name = (row_name && strcmp(row_name, name) == 0) ? row_name : table.strings.insert(name);
  item.text = text ? text : table.strings.insert(value);

  if (table.metas) {
    KnobMeta& meta = table.metas[table.count];
    meta = KnobMeta{};
    meta.bits = (equals_default ? KNOB_EQUALS_DEFAULT : 0) | (source.internal ? KNOB_INTERNAL : 0) |
                ((as_multiline || holds_newline(value)) ? KNOB_MULTILINE : 0);
    copy_source_fields(meta, source);
    meta.default_index = static_cast<int16_t>(row);
    meta.position = table.count;
  }
  // The index takes positions in sequence, so this runs for the item at table.count before the
  // count goes up. The item's name must already be set, as its hash is taken from there, and a
  // growing index hashes the earlier items again through the callback.
  table.name_index.add(
      knob_key_hash(nullptr, item.name, '.'), table.count, strchr(item.name, '.') != nullptr,
      [&table](int p) { return knob_key_hash(nullptr, table.items[p].name, '.'); });
  ++table.count;
  // Once the unsorted tail outgrows about the square root of the table it is
  // merged in: each merge moves about the whole table, so a large source
  // reads in n·sqrt(n) moves, while the sorted part stays most of the table.
  const int64_t tail = table.count - table.sorted_count;
  // Up to 4,096 knobs the minimum of 64 decides; with 10,000 knobs the merge starts at a tail of
  // 100. The 64-bit type keeps the square from overflowing.
  if (tail >= kLongestUnsortedTail && tail * tail >= table.count) sort_knob_table(table);
}

// With head B, D, F and tail E, A, the sorted tail is A, E. Working from the back, F moves to
// index 4 and E lands at 3, then B and D move to 1 and 2 and A lands at 0.
void sort_knob_table(KnobTable& table) {
  if (table.count < 2) return;
  // The head is in key order already: sort the tail aside, then merge it in
  // place from the back, each run of head items that sorts after a tail item
  // moving up in one block. Names are unique without regard to case, so this
  // is the order a whole sort gives, and only the short tail is ever copied.
  const auto name_less = [](const char* a, const char* b) { return stricmp_ascii(a, b) < 0; };
  const int head = std::clamp(table.sorted_count, 0, table.count);
  const int tail_count = table.count - head;
  std::vector<int> order(static_cast<size_t>(tail_count));
  std::iota(order.begin(), order.end(), head);
  // Indexes are sorted rather than items, so that one order serves the items, the metadata and the
  // slots.
  std::stable_sort(order.begin(), order.end(), [&table, &name_less](int a, int b) {
    return name_less(table.items[a].name, table.items[b].name);
  });
  std::vector<KnobItem> tail_items;
  std::vector<KnobMeta> tail_metas;
  std::vector<int32_t> tail_slots;
  int32_t* slots = table.name_index.slot_at();
  tail_items.reserve(order.size());
  tail_slots.reserve(order.size());
  for (const int t : order) {
    tail_items.push_back(table.items[t]);
    tail_slots.push_back(slots[t]);
  }
  if (table.metas) {
    tail_metas.reserve(order.size());
    for (const int t : order) tail_metas.push_back(table.metas[t]);
  }

  int head_end = head;          // head items [0, head_end) not yet placed
  int write_end = table.count;  // slots [write_end, count) are final
  // At the start of each round write_end equals head_end + j + 1: there is exactly room for the
  // tail items still to come, so no write reaches a head item that has not been moved yet.
  for (int j = tail_count - 1; j >= 0; --j) {
    // The head items that sort after this tail item: [lo, head_end).
    const char* name = tail_items[static_cast<size_t>(j)].name;
    const KnobItem* first_after = std::upper_bound(
        table.items, table.items + head_end, name,
        [&name_less](const char* n, const KnobItem& item) { return name_less(n, item.name); });
    const int lo = static_cast<int>(first_after - table.items);
    const int run = head_end - lo;
    write_end -= run;
    if (run > 0 && write_end != lo) {
      // Source and target overlap when the run is longer than the shift, which memmove allows and
      // memcpy does not.
      std::memmove(table.items + write_end, table.items + lo,
                   sizeof(KnobItem) * static_cast<size_t>(run));
      std::memmove(slots + write_end, slots + lo, sizeof(int32_t) * static_cast<size_t>(run));
      if (table.metas) {
        std::memmove(table.metas + write_end, table.metas + lo,
                     sizeof(KnobMeta) * static_cast<size_t>(run));
      }
    }
    head_end = lo;
    --write_end;
    table.items[write_end] = tail_items[static_cast<size_t>(j)];
    slots[write_end] = tail_slots[static_cast<size_t>(j)];
    if (table.metas) table.metas[write_end] = tail_metas[static_cast<size_t>(j)];
  }
  // Everything below the lowest landing place stayed where it was.
  for (int i = head_end; i < table.count; ++i) table.name_index.placed(i);
  if (table.metas) {
    for (int i = head_end; i < table.count; ++i) table.metas[i].position = i;
  }
  table.sorted_count = table.count;
}

namespace {

// Sees stored items only. A knob answered from the compiled-in defaults has its counts in the
// default view, so the functions below give -1 for it.
KnobMeta* meta_by_name(const char* name, const KnobTable& table) {
  return knob_meta_of(table, find_knob_item(name, nullptr, table));
}

}  // namespace

int reset_knob_counters(const char* name, KnobTable& table) {
  KnobMeta* meta = meta_by_name(name, table);
  if (!meta) return -1;
  meta->uses = meta->references = 0;
  return 0;
}

int knob_use_count(const char* name, const KnobTable& table) {
  const KnobMeta* meta = meta_by_name(name, table);
  return meta ? meta->uses : -1;
}

int knob_reference_count(const char* name, const KnobTable& table) {
  const KnobMeta* meta = meta_by_name(name, table);
  return meta ? meta->references : -1;
}

int increment_knob_use_count(const char* name, KnobTable& table) {
  KnobMeta* meta = meta_by_name(name, table);
  if (!meta) return -1;
  // At the limit the count stays put, and the call keeps returning 65535.
  if (meta->uses < KNOB_COUNTER_MAX) ++meta->uses;
  return meta->uses;
}

}  // namespace quarlo
