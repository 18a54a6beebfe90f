#include "quarlo_utils/config/table/config_knob_table.h"

#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

KnobTable* make_table() {
  auto* table = new KnobTable;
  attach_default_knobs(*table, false);
  return table;
}

// Built on first use and never destroyed, so lookups made from other
// globals' destructors still find it.
KnobTable*& table_instance() {
  static KnobTable* table = make_table();
  return table;
}

}  // namespace

KnobTable& config_knob_table() { return *table_instance(); }

KnobLookupContext config_default_lookup_context() {
  KnobLookupContext context;
  SubsystemInfo* me = get_mySubSystem();
  context.local_name = none_when_empty(me->getLocalName());
  context.subsystem = none_when_empty(me->configName());
  context.count_bits = KNOB_COUNT_REFERENCE;
  return context;
}

void reset_config_knob_table() {
  KnobTable& table = config_knob_table();
  const unsigned options = table.option_bits;
  table.clear();
  table.option_bits = options;
  attach_default_knobs(table, false);
}

}  // namespace quarlo
