/*
 * Merges the table's items with the default rows by advancing one position through each and
 * comparing the names at both heads without regard to case. The settle step picks which head is
 * current, and the accessors read from that side. The first call of any accessor settles the walk,
 * and each move settles it again. Both sequences must already be sorted in that order for equal
 * names to meet.
 */
#include "quarlo_utils/config/knob_iterator.h"

#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

bool KnobIterator::table_only() const {
  return (walk_bits & KNOB_WALK_TABLE_ONLY) || !table_.has_defaults() ||
         table_.default_view->count <= 0;
}

// Chooses between the current table item and the current default row.
void KnobIterator::settle() {
  // With item B and rows A and B, row A comes first; then the names are equal, row B is passed
  // over and item B is current. When duplicates are kept, row B is visited just before item B.
  on_default = false;
  if (table_only()) return;
  const DefaultKnobView& view = *table_.default_view;
  while (default_position < view.count) {
    if (item_position >= table_.count) {
      on_default = true;
      return;
    }
    const int order =
        stricmp_ascii(table_.items[item_position].name, view.rows[default_position].name);
    if (order < 0) return;
    if (order > 0 || (walk_bits & KNOB_WALK_KEEP_DUPLICATES)) {
      on_default = true;
      return;
    }
    ++default_position;  // the table's entry stands for this name
  }
}

void KnobIterator::start() {
  if (started_) return;
  started_ = true;
  settle();
}

bool KnobIterator::at_end() {
  start();
  return item_position >= table_.count &&
         (table_only() || default_position >= table_.default_view->count);
}

bool KnobIterator::next() {
  start();
  if (at_end()) return false;
  if (on_default) {
    ++default_position;
  } else {
    ++item_position;
  }
  settle();
  return !at_end();
}

const char* KnobIterator::key() {
  if (at_end()) return nullptr;
  if (on_default) return table_.default_view->rows[default_position].name;
  return table_.items[item_position].name;
}

const char* KnobIterator::value() {
  if (at_end()) return nullptr;
  if (on_default) {
    const DefaultKnobValue* v = table_.default_view->rows[default_position].value;
    return v ? v->text : nullptr;
  }
  return table_.items[item_position].text;
}

const KnobMeta* KnobIterator::metadata() {
  if (at_end()) return nullptr;
  if (!on_default) return table_.metas ? &table_.metas[item_position] : nullptr;
  // The record is rebuilt in one member on each call, so a pointer from an earlier default row
  // shows the newer row's data. Callers that keep it must copy it.
  made_up_ = KnobMeta{};
  made_up_.default_index = static_cast<int16_t>(default_position);
  made_up_.position = item_position;
  made_up_.bits = KNOB_INTERNAL | KNOB_FROM_DEFAULTS;
  made_up_.source = KNOB_SOURCE_DEFAULT;
  made_up_.line = -2;
  made_up_.template_index = 0;
  made_up_.template_line = 0;
  if (const KnobCounters* counters = table_.default_view->counters) {
    made_up_.uses = counters[default_position].uses;
    made_up_.references = counters[default_position].references;
  }
  return &made_up_;
}

// A result of 0 means known but never looked up, which differs from the -1 given at the end or
// without counters.
int KnobIterator::lookup_count() {
  if (at_end()) return -1;
  if (on_default) {
    const KnobCounters* counters = table_.default_view->counters;
    if (!counters) return -1;
    return counters[default_position].uses + counters[default_position].references;
  }
  if (!table_.metas) return -1;
  return table_.metas[item_position].uses + table_.metas[item_position].references;
}

}  // namespace quarlo
