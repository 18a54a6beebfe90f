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

}  // namespace quarlo
