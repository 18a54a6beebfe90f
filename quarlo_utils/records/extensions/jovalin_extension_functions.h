// The record-language functions Quarlo adds to the Jovalin function table:
// conversions between the V1/V2 texts of environments and argument lists and
// Jovalin lists, arithmetic and membership over comma-separated string
// lists, name splitting, general splitting and user-map lookups.
//
// Each function follows the table's contract: a wrong count or type gives
// the error value and the call succeeds; an argument that cannot be
// evaluated makes the call fail. Only the "reported" errors replace
// jovalin::LastErrorText.
#pragma once

#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace quarlo {

// Adds the seventeen functions to the table; names already there (ignoring
// case) keep their entry. Call nodes made before this call do not see them.
void register_jovalin_extension_functions();

// The reported error: result becomes error and LastErrorText becomes
// message + "  Problem expression: " + the expression's text.
void set_problem_expression_error(const std::string& message, const jovalin::ExprTree* expression,
                                  jovalin::Value& result);

// "i" caseless, "m" multi-line, "s" dot-all, "x" extended (either case);
// anything else is ignored.
int regex_options_from_letters(const char* letters);

}  // namespace quarlo
