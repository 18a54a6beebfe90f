/*
 * Walks a knob table and its compiled-in default rows as one merged sequence. Two positions
 * advance separately, and settle decides after each move which of them is current, recording it in
 * on_default for the accessors to read. Both lists must be sorted in the case-blind order of
 * stricmp_ascii, or the merge misplaces names. A row from outside the defaults can be pinned
 * instead and stands alone until the next move.
 */
#include "quarlo_utils/config/table/knob_iterator.h"

#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

bool KnobIterator::table_only() const {
  return (walk_bits & KNOB_WALK_TABLE_ONLY) || !table_.has_defaults() ||
         table_.default_view->count <= 0;
}

// Chooses between the current table item and the current default row.
void KnobIterator::settle() {
  on_default = false;
  if (table_only()) return;
  const DefaultKnobView& view = *table_.default_view;
  while (default_position < view.count) {
    // Must come before the comparison, which would otherwise read past the last item.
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

// Runs at the first query rather than in the constructor, so walk_bits can still be changed until
// then.
void KnobIterator::start() {
  if (started_) return;
  started_ = true;
  settle();
}

void KnobIterator::rewind() {
  started_ = false;
  pinned_row_ = nullptr;
  item_position = 0;
  default_position = 0;
  on_default = false;
}

// settle is not called here: with duplicates kept it would move the walk from the item to the
// default row of the same name.
void KnobIterator::seek_item(int index) {
  rewind();
  started_ = true;
  item_position = index;
  // The defaults walk on from the first row not below the item's name.
  if (table_only() || index >= table_.count) return;
  const DefaultKnobView& view = *table_.default_view;
  while (default_position < view.count &&
         stricmp_ascii(view.rows[default_position].name, table_.items[index].name) < 0) {
    ++default_position;
  }
}

// For row 5 of 8 defaults the walk goes on through rows 6 and 7, without any items. A row outside
// that array is pinned with both positions at their ends, so the next move finishes the walk.
void KnobIterator::seek_default_row(const DefaultKnobRow* row) {
  rewind();
  started_ = true;
  if (table_.has_defaults() && row >= table_.default_view->rows &&
      row < table_.default_view->rows + table_.default_view->count) {
    default_position = static_cast<int>(row - table_.default_view->rows);
    item_position = table_.count;  // past every item: the walk ends after the defaults
    on_default = true;
    return;
  }
  pinned_row_ = row;
  item_position = table_.count;
  default_position = table_.has_defaults() ? table_.default_view->count : 0;
}

bool KnobIterator::at_end() {
  if (pinned_row_) return false;
  start();
  return item_position >= table_.count &&
         (table_only() || default_position >= table_.default_view->count);
}

bool KnobIterator::next() {
  if (pinned_row_) {
    pinned_row_ = nullptr;
    return !at_end();
  }
  start();
  if (at_end()) return false;
  // Only the side just shown advances; the other keeps its entry for the next comparison.
  if (on_default) {
    ++default_position;
  } else {
    ++item_position;
  }
  settle();
  return !at_end();
}

const char* KnobIterator::key() {
  if (pinned_row_) return pinned_row_->name;
  if (at_end()) return nullptr;
  if (on_default) return table_.default_view->rows[default_position].name;
  return table_.items[item_position].name;
}

const char* KnobIterator::value() {
  if (pinned_row_) return pinned_row_->value ? pinned_row_->value->text : nullptr;
  if (at_end()) return nullptr;
  if (on_default) {
    const DefaultKnobValue* v = table_.default_view->rows[default_position].value;
    return v ? v->text : nullptr;
  }
  return table_.items[item_position].text;
}

// For a default row the result is the iterator's own record, overwritten by the next such call and
// gone with the iterator, so copy what must last. A pinned row has no place among the defaults and
// gets index -1.
const KnobMeta* KnobIterator::metadata() {
  if (at_end()) return nullptr;
  if (!on_default && !pinned_row_) return table_.metas ? &table_.metas[item_position] : nullptr;
  made_up_ = KnobMeta{};
  made_up_.default_index = pinned_row_ ? -1 : static_cast<int16_t>(default_position);
  made_up_.position = item_position;
  made_up_.bits = KNOB_INTERNAL | KNOB_FROM_DEFAULTS;
  made_up_.source = KNOB_SOURCE_DEFAULT;
  made_up_.line = -2;
  made_up_.template_index = 0;
  made_up_.template_line = 0;
  if (pinned_row_) return &made_up_;
  if (const KnobCounters* counters = table_.default_view->counters) {
    made_up_.uses = counters[default_position].uses;
    made_up_.references = counters[default_position].references;
  }
  return &made_up_;
}

// Zero means the entry was never counted, while -1 means there is no count to give: at the end, on
// a pinned row, or without counters or metadata.
int KnobIterator::lookup_count() {
  if (at_end() || pinned_row_) return -1;
  if (on_default) {
    const KnobCounters* counters = table_.default_view->counters;
    if (!counters) return -1;
    return counters[default_position].uses + counters[default_position].references;
  }
  if (!table_.metas) return -1;
  return table_.metas[item_position].uses + table_.metas[item_position].references;
}

}  // namespace quarlo
