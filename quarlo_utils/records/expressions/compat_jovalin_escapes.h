// Text conversions between the two syntaxes of the record language.
#pragma once

#include <string>

namespace quarlo {

// Appends text to out with its backslashes made literal for the new syntax:
// every backslash is doubled except one before a double quote that has more
// of the line after it (an escaped quote in both syntaxes). Trailing blanks,
// tabs and line ends are then cut from out, never below one character.
void convert_old_escapes_to_new(const char* text, std::string& out);
// The same into a process-wide buffer; valid until the next call.
const char* convert_old_escapes_to_new_static(const char* text);

// out becomes the text as an old-syntax string literal; returns out's
// characters, or null (out untouched) for a null text.
const char* quote_string_literal(const char* text, std::string& out);

}  // namespace quarlo
