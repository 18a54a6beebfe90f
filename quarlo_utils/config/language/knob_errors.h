// The error reporter shared by the configuration parsers.
#pragma once

#include <cstdio>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// Formats the message; pushes it onto the table's error stack (tag "Submit"
// in submit-description mode, else "Config") when it has one, else writes
// it to stream after the prefix (a prefix ending in a newline directly
// before the message, any other one followed by a blank; none without a
// prefix).
void report_knob_error(KnobTable& table, FILE* stream, int code, const char* prefix,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace quarlo
