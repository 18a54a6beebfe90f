// What the typed lookups consult for the compiled-in default and range that
// replace a caller's: the process table's attached defaults (the compiled-in
// rows, unless a test attached rows of its own), and the running
// subsystem's configuration name.
#pragma once

#include "quarlo_utils/config/defaults/default_knobs.h"

namespace quarlo {

DefaultKnobTables config_active_defaults();
// The running subsystem's configuration name, NULL when empty.
const char* config_running_subsystem();
// For a name without a row of its own in the active defaults, the type and
// range of the pattern row it matches (default_knob_pattern_row); NULL
// otherwise. Its default text is empty: the caller's default stands.
const DefaultKnobValue* config_pattern_value(const char* name);

}  // namespace quarlo
