// The process-wide knob table that the configuration load fills and every
// parameter lookup reads, and the lookup context a process uses by default.
#pragma once

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// The process's table: empty at first, with the compiled-in defaults
// attached.
KnobTable& config_knob_table();

// The default context: the running program's local name and configuration
// name (NULL when empty), counting references only.
KnobLookupContext config_default_lookup_context();

// Test reset: forgets every knob and source and attaches the defaults anew.
void reset_config_knob_table();

}  // namespace quarlo
