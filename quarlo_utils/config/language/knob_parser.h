// The statements of a configuration source: assignments (NAME = value,
// NAME : value), here-documents (NAME @=TAG ... @TAG), comments and their
// "#opt:" pragmas; conditionals and keyword statements go through the hooks
// of knob_statements.h.
#pragma once

#include <string>

#include "quarlo_utils/config/language/knob_statements.h"
#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

class MacroStream;

// Reads every line of stream into table. Returns 0, or a negative result
// after reporting the error (a line that is no statement ends the parse
// with -1 and no message).
int parse_knob_stream(MacroStream& stream, KnobTable& table, unsigned options,
                      KnobLookupContext& context, std::string& errmsg, int depth = 0,
                      const KnobLineHandler* handler = nullptr);

}  // namespace quarlo
