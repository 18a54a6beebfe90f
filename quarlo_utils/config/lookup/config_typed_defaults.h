// What the lookups consult beside a read's row: the process table's
// attached defaults (the compiled-in rows), and the running subsystem's
// configuration name, whose override set may stand in for a row.
#pragma once

#include "quarlo_utils/config/defaults/default_knobs.h"

namespace quarlo {

DefaultKnobTables config_active_defaults();
// The running subsystem's configuration name, NULL when empty.
const char* config_running_subsystem();

}  // namespace quarlo
