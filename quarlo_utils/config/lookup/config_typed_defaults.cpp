/*
 * Chooses what typed lookups consult: the defaults attached to the process table, or the
 * compiled-in rows when it has none, and the running subsystem's name.
 */
#include "quarlo_utils/config/lookup/config_typed_defaults.h"

#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

DefaultKnobTables config_active_defaults() {
  const KnobTable& table = config_knob_table();
  return table.has_defaults() ? table.default_view->tables() : compiled_default_knobs();
}

const char* config_running_subsystem() {
  const char* subsystem = my_subsystem_name();
  return (subsystem && *subsystem) ? subsystem : nullptr;
}

}  // namespace quarlo
