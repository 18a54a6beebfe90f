// Opening and closing a configuration source: a file, or the output of a
// command (a name ending in '|'), recorded in the table's source list.
#pragma once

#include <cstdio>
#include <string>

#include "quarlo_utils/config/knob_table.h"

namespace quarlo {

// Adds the name to the table's sources, fills source (command flag
// included) and opens the file or starts the command with its standard
// output readable. NULL with errmsg set on failure.
FILE* open_knob_source(KnobSource& source, const char* name, bool as_command, KnobTable& table,
                       std::string& errmsg);

// Closes a source; a command is waited for, and a non-zero exit code turns
// a successful status into -1 (reported). Returns the final status.
int close_knob_source(FILE* file, KnobSource& source, KnobTable& table, int status);

}  // namespace quarlo
