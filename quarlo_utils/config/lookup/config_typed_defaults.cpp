#include "quarlo_utils/config/lookup/config_typed_defaults.h"

#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

DefaultKnobTables config_active_defaults() {
  const KnobTable& table = config_knob_table();
  return table.has_defaults() ? table.default_view->tables() : compiled_default_knobs();
}

const DefaultKnobValue* config_pattern_value(const char* name) {
  if (default_knob_row(config_active_defaults(), name, config_running_subsystem())) return nullptr;
  const DefaultKnobRow* pattern = default_knob_pattern_row(name);
  return pattern ? pattern->value : nullptr;
}

const char* config_running_subsystem() {
  const char* subsystem = my_subsystem_name();
  return (subsystem && *subsystem) ? subsystem : nullptr;
}

}  // namespace quarlo
