// Origins, definition lookup, walks, statistics and the raw swap over the
// process-wide knob table.
#include "quarlo_utils/config/inspection/config_inspect.h"

#include <cstring>
#include <string>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/Regex.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// The position in this array is the source id, so the order matters: id 1 gives "<Default>".
const char* const kFixedSourceNames[] = {"<Detected>", "<Default>", "<Environment>", "<Over>"};

// Walks visit items in key order, so an unsorted tail is merged in first.
KnobTable& walkable_config_table() {
  KnobTable& table = config_knob_table();
  if (table.sorted_count < table.count) sort_knob_table(table);
  return table;
}

bool found_item(const char* name, const char* prefix, KnobTable& table, MyString& name_used,
                KnobIterator& position) {
  const KnobItem* item = find_knob_item(name, prefix, table);
  if (!item) return false;
  name_used = item->name;
  // The pointer difference is the item's index in the array. Sorting moves items, so the table has
  // to be sorted before the lookup for this index to stay right.
  position.seek_item(static_cast<int>(item - table.items));
  return true;
}

// A default row has no prefix in its stored name, so the name reported is put together here from
// the set prefix, dot included, and the row's own spelling.
void found_row(const DefaultKnobRow* row, const std::string& name_used_prefix, MyString& name_used,
               KnobIterator& position) {
  name_used = (name_used_prefix + row->name).c_str();
  position.seek_default_row(row);
}

}  // namespace

// Once the table lists any source, ids are checked against that list alone. The fixed names answer
// only while the list is empty, so id 3 then gives "<Over>" and id 4 gives NULL.
const char* knob_source_name(int id) {
  if (id < 0) return nullptr;
  const KnobTable& table = config_knob_table();
  if (static_cast<size_t>(id) < table.source_names.size()) return table.source_names[id];
  // A table that never read a source still has the fixed ones in principle.
  if (table.source_names.empty() && id < 4) return kFixedSourceNames[id];
  return nullptr;
}

// The first hit wins, from the most specific place to the least. An item reports its stored name,
// while a set row reports an upper-cased prefix: subsystem "master" with a row FOO gives
// "MASTER.FOO".
bool find_knob_definition(const char* name, const char* local_name, const char* subsystem,
                          MyString& name_used, KnobIterator& position) {
  KnobTable& table = walkable_config_table();
  local_name = none_when_empty(local_name);
  subsystem = none_when_empty(subsystem);
  // Both results are reset before the name is checked, so a NULL name leaves the same state as a
  // name that is not found.
  position.rewind();
  name_used = "";
  if (!name) return false;

  if (local_name && found_item(name, local_name, table, name_used, position)) return true;
  if (subsystem) {
    if (found_item(name, subsystem, table, name_used, position)) return true;
    // This comes before the plain item below, so a subsystem's compiled-in value takes precedence
    // over a plain setting of the same name in the table.
    if (const DefaultKnobRow* row = default_knob_set_row(subsystem, name)) {
      std::string prefix = subsystem;
      ascii_upper(prefix);
      found_row(row, prefix + ".", name_used, position);
      return true;
    }
  }
  if (found_item(name, nullptr, table, name_used, position)) return true;
  // The split is at the first dot, so "A.B.C" looks for row "B.C", and the prefix kept for
  // name_used is "A." with its dot.
  if (const char* dot = strchr(name, '.')) {
    if (const DefaultKnobRow* row = default_knob_set_row(name, dot + 1)) {
      std::string prefix(name, dot + 1);
      ascii_upper(prefix);
      found_row(row, prefix, name_used, position);
      return true;
    }
  }
  if (const DefaultKnobRow* row = default_knob_row_plain(name)) {
    found_row(row, "", name_used, position);
    return true;
  }
  name_used = "";
  position.rewind();
  return false;
}

// The metadata copy lives in one static record shared by all callers, so a second call overwrites
// what an earlier caller still points to. The outputs are cleared first, so a failed search leaves
// no stale pointers.
const char* lookup_knob_with_origin(const char* name, const char* local_name, const char* subsystem,
                                    MyString& name_used, const char** default_text,
                                    const KnobMeta** meta) {
  static KnobMeta found_meta;
  name_used = "";
  if (default_text) *default_text = nullptr;
  if (meta) *meta = nullptr;
  KnobIterator position(config_knob_table(), 0);
  if (!find_knob_definition(name, local_name, subsystem, name_used, position)) return nullptr;
  if (default_text) *default_text = knob_default_of_current(position);
  if (meta) {
    // The walk's record dies with the walk; the caller gets a copy.
    if (const KnobMeta* walk_meta = position.metadata()) {
      found_meta = *walk_meta;
      *meta = &found_meta;
    }
  }
  // This can be NULL even though a definition was found, when it is a default row without a value;
  // name_used is filled in that case and empty when nothing was found.
  return position.value();
}

// For a table item the whole key is looked up among the plain defaults, with any prefix still in
// it.
const char* knob_default_of_current(KnobIterator& walk) {
  if (walk.at_end()) return nullptr;
  if (walk.at_default()) return walk.value();
  return default_knob_text_plain(walk.key());
}

// Each pointer argument may be NULL when that detail is not wanted, but source_name is written
// either way. A source id without a name gives the empty text, not NULL.
const char* knob_source_info(KnobIterator& walk, int* uses, int* references, MyString& source_name,
                             int* line) {
  const KnobMeta* meta = walk.metadata();
  if (meta) {
    if (uses) *uses = meta->uses;
    if (references) *references = meta->references;
    const char* name = knob_source_name(meta->source);
    source_name = name ? name : "";
    if (line) *line = meta->line;
  } else {
    if (uses) *uses = -1;
    if (references) *references = -1;
    source_name = "";
    if (line) *line = -2;
  }
  return walk.value();
}

// An empty walk returns true, since no visitor stopped it. The visitor gets the walk itself, not a
// copy, so moving it there makes the loop skip entries.
bool for_each_knob(int walk_bits, KnobVisitor visit, void* user) {
  KnobIterator walk(walkable_config_table(), walk_bits);
  for (; !walk.at_end(); walk.next()) {
    if (!visit(user, walk)) return false;
  }
  return true;
}

bool for_each_knob_matching(const Regex& pattern, int walk_bits, KnobVisitor visit, void* user) {
  KnobIterator walk(walkable_config_table(), walk_bits);
  for (; !walk.at_end(); walk.next()) {
    if (!pattern.matchText(MyString(walk.key()), nullptr)) continue;
    if (!visit(user, walk)) return false;
  }
  return true;
}

// With no walk bits set, a name found both in the table and in the defaults is appended once. The
// names are copied, so they outlive the table, and what out already holds is kept.
int collect_knob_names_matching(const Regex& pattern, std::vector<std::string>& out) {
  int appended = 0;
  KnobIterator walk(walkable_config_table(), 0);
  for (; !walk.at_end(); walk.next()) {
    if (!pattern.matchText(MyString(walk.key()), nullptr)) continue;
    out.emplace_back(walk.key());
    ++appended;
  }
  return appended;
}

int collect_knob_names_matching_into(const Regex& pattern, ExtArray<const char*>& out) {
  int appended = 0;
  KnobIterator walk(walkable_config_table(), 0);
  for (; !walk.at_end(); walk.next()) {
    if (!pattern.matchText(MyString(walk.key()), nullptr)) continue;
    // Only the pointer is stored, one place past the last used element, so earlier contents of the
    // array stay.
    out[out.getlast() + 1] = walk.key();
    ++appended;
  }
  return appended;
}

// The separator also follows the last name, and a NULL separator runs the names together.
void print_config_sources(FILE* out, const char* separator) {
  for (const char* name : config_knob_table().source_names) {
    fprintf(out, "%s%s", name, separator ? separator : "");
  }
}

// The sizes are worked out from fixed per-item figures. With metadata, 10 items in a capacity of
// 16 and 3 sources give 10 * 36 + 8 * 3 = 384 table bytes, and the 6 unused places add 216 to the
// spare bytes.
int knob_table_stats(KnobTableStats& stats) {
  const KnobTable& table = config_knob_table();
  const bool with_meta = (table.option_bits & KNOB_TABLE_KEEP_META) != 0;
  const int per_item = with_meta ? 36 : 16;
  int free_bytes = 0;
  stats.string_bytes = table.strings.usage(nullptr, &free_bytes);
  stats.table_bytes = table.count * per_item + 8 * static_cast<int32_t>(table.source_names.size());
  stats.spare_bytes = free_bytes + (table.capacity - table.count) * per_item;
  stats.knobs = table.count;
  stats.sorted = table.sorted_count;
  stats.sources = static_cast<int32_t>(table.source_names.size());
  stats.used_knobs = -1;
  stats.referenced_knobs = -1;
  // The size figures are already filled in here; only the usage counts need metadata and stay at
  // -1.
  if (!with_meta) return -1;

  int used = 0;
  int referenced = 0;
  int total_uses = 0;
  // Uses are both counted per knob and summed, while references only decide whether a knob counts
  // as referenced. Items and default rows are tallied separately, so a name used through both adds
  // two to the used count.
  auto count = [&](int uses, int references) {
    if (uses > 0) {
      ++used;
      total_uses += uses;
    }
    if (references > 0) ++referenced;
  };
  for (int i = 0; table.metas && i < table.count; ++i) {
    count(table.metas[i].uses, table.metas[i].references);
  }
  if (table.has_defaults() && table.default_view->counters) {
    for (int i = 0; i < table.default_view->count; ++i) {
      count(table.default_view->counters[i].uses, table.default_view->counters[i].references);
    }
  }
  stats.used_knobs = used;
  stats.referenced_knobs = referenced;
  return total_uses;
}

// To undo an override, pass the returned pointer back as value. An item created by the call stays
// in the table afterwards, with the empty text as its previous value.
const char* config_swap_raw_value(const char* name, const char* value) {
  KnobTable& table = config_knob_table();
  KnobItem* item = find_knob_item(name, nullptr, table);
  if (!item) {
    if (!value) return nullptr;
    config_put_knob(name, "");
    // The insertion may have moved the items, so the new one is searched for again.
    item = find_knob_item(name, nullptr, table);
    if (!item) EXCEPT("Assertion ERROR on (%s)", "pitem");
  }
  const char* previous = item->text;
  item->text = value ? value : "";
  return previous;
}

}  // namespace quarlo
