// The lookup order every parameter lookup rests on, and its counting.
#include <cstring>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Holds the counter at 65535: one more step would wrap it to 0, and a much used knob would look
// unused.
void bump(uint16_t& counter) {
  if (counter < KNOB_COUNTER_MAX) ++counter;
}

// The metadata sits at the item's own index, so item must belong to this table. A table without
// metadata counts nothing. Both bits may be set, and one lookup then raises both counters.
void count_item(KnobTable& table, const KnobItem* item, unsigned char bits) {
  KnobMeta* meta = knob_meta_of(table, item);
  if (!meta) return;
  if (bits & KNOB_COUNT_USE) bump(meta->uses);
  if (bits & KNOB_COUNT_REFERENCE) bump(meta->references);
}

// The distance of row from view->rows is the counter's index, so row must point into that array,
// not into a per-subsystem set. Callers check first that the view has counters.
void count_main_row(DefaultKnobView* view, const DefaultKnobRow* row, unsigned char bits) {
  KnobCounters& counters = view->counters[row - view->rows];
  if (bits & KNOB_COUNT_USE) bump(counters.uses);
  if (bits & KNOB_COUNT_REFERENCE) bump(counters.references);
}

// A default found in a per-subsystem set counts on the main row of the same
// name.
void count_default(KnobTable& table, const char* row_name, unsigned char bits) {
  DefaultKnobView* view = table.default_view;
  if (!view || !view->counters || !bits) return;
  const DefaultKnobRow* row = default_knob_main_row(view->tables(), row_name);
  if (!row) return;
  count_main_row(view, row, bits);
}

const char* row_text(const DefaultKnobRow* row) {
  return (row && row->value) ? row->value->text : nullptr;
}

// Steps 1 and 2: 'prefix.name', then row name of the set called prefix.
const char* lookup_prefixed(const char* name, const char* prefix, bool defaults, KnobTable& table,
                            const KnobLookupContext& context) {
  const unsigned char bits = context.count_bits;
  if (const KnobItem* item = find_knob_item(name, prefix, table)) {
    count_item(table, item, bits);
    return item->text;
  }
  // The known-row hint speaks for the defaults alone, which is why the item search above runs
  // regardless of it. A name known to be in no set saves the set search here.
  if (!defaults || (context.row_known && !context.known_in_a_set)) return nullptr;
  const DefaultKnobRow* row = default_knob_set_row(table.default_view->tables(), prefix, name);
  if (!row) return nullptr;
  count_default(table, row->name, bits);
  // A set row without a text answers with an empty string, which ends the whole lookup. A main row
  // without a text gives NULL instead, and the lookup goes on to the record and the process
  // configuration.
  const char* text = row_text(row);
  return text ? text : "";
}

// The prefix is compared without case and then cut off: with the prefix "MY.", the name "my.Owner"
// asks the record for "Owner". A name that lacks the prefix is not looked up in the record at all.
const char* lookup_record_attribute(const char* name, const KnobLookupContext& context) {
  const char* prefix = context.attribute_prefix ? context.attribute_prefix : "";
  const size_t length = strlen(prefix);
  if (strnicmp_ascii(name, prefix, length) != 0) return nullptr;
  const jovalin::ExprTree* tree = context.record->LookupExpr(std::string(name + length));
  if (!tree) return nullptr;
  const char* literal = nullptr;
  if (literal_string_of_expr(tree, literal)) return literal;
  return expr_to_text_buffer(tree);
}

}  // namespace

const char* lookup_knob(const char* name, KnobTable& table, KnobLookupContext& context) {
  if (!name) return nullptr;
  const bool defaults = table.has_defaults() && !context.no_defaults;
  const unsigned char bits = context.count_bits;

  // Each prefix tries its stored item and then its default set before the next prefix gets a turn.
  // A set default for the subsystem therefore wins over a plain item that the table holds under
  // the same name.
  for (const char* prefix : {context.local_name, context.subsystem}) {
    if (!prefix || !*prefix) continue;
    if (const char* text = lookup_prefixed(name, prefix, defaults, table, context)) return text;
  }
  if (const KnobItem* item = find_knob_item(name, nullptr, table)) {
    count_item(table, item, bits);
    return item->text;
  }
  if (defaults) {
    const DefaultKnobRow* row = context.row_known
                                    ? context.known_row
                                    : default_knob_row_plain(table.default_view->tables(), name);
    if (const char* text = row_text(row)) {
      // A main row counts where it stands.
      DefaultKnobView* view = table.default_view;
      if (view->counters && bits) count_main_row(view, row, bits);
      return text;
    }
  }
  if (context.record_mode && context.record) {
    if (const char* text = lookup_record_attribute(name, context)) return text;
  }
  if (context.fall_back_to_config) {
    KnobLookupContext process_context = config_default_lookup_context();
    const char* text = lookup_knob(name, config_knob_table(), process_context);
    // An empty text from the process configuration counts as not found, whereas an empty text
    // stored in this table was already returned above as an answer.
    if (text && *text) return text;
  }
  return nullptr;
}

}  // namespace quarlo
