// Conditions evaluated through the parameter lookup, as 'if' lines of the
// configuration would evaluate them.
#include "quarlo_utils/config/language/knob_conditions.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

bool config_eval_condition(const char* text, bool* result, const char* local_name,
                           const char* subsystem, std::string& error) {
  KnobLookupContext context = config_default_lookup_context();
  context.local_name = (local_name && *local_name) ? local_name : nullptr;
  context.subsystem = (subsystem && *subsystem) ? subsystem : nullptr;
  bool value = false;
  if (!evaluate_if_condition(text, value, error, config_knob_table(), context)) return false;
  if (result) *result = value;
  return true;
}

}  // namespace quarlo
