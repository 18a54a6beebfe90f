// Evaluation of one knob reference: the plain '$(NAME)' / '$(NAME:default)'
// and the special functions. Two forms serve the two kinds of engine: one
// whose errors end the process, one that reports them as text.
#pragma once

#include <string>

#include "quarlo_utils/config/expansion/knob_references.h"
#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// The replacement text of a reference of this kind. name_text is the text
// after the '$', body the NUL-terminated body. The result is malloc'd when
// owned is set (the caller frees it after splicing); otherwise it points
// into the body, the table or a constant. Errors end the process.
const char* evaluate_knob_function(const char* name_text, int kind, char* body, bool& owned,
                                   KnobTable& table, KnobLookupContext& context);

// Replaces the reference text (whose parts positions gives, relative to it)
// by its replacement; returns the replacement's length (0 when empty), or -1
// with errmsg set.
int evaluate_knob_function_text(int kind, std::string& reference,
                                const KnobReferencePositions& positions, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg);

}  // namespace quarlo
