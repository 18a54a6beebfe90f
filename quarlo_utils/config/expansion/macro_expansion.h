// The engines that replace knob references by their values.
//
// Each engine finds the first reference, replaces it, and searches again, so
// values that hold references are expanded in turn and nested references go
// innermost first. Every engine stops a cycle (A = $(B), B = $(A), or a value
// that keeps growing) after 10000 replacements, and a text that would grow
// past KNOB_EXPANSION_MAX_BYTES ("size limit of N bytes exceeded while macro
// expanding $(REF): <the text's first 200 bytes>...").
#pragma once

#include <string>

#include "quarlo_utils/config/expansion/knob_references.h"
#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// Replacements an engine makes before it calls the text a cycle.
inline constexpr int KNOB_EXPANSION_LIMIT = 10000;

// Expands every reference, then turns each '$(DOLLAR)' into '$'. Errors
// end the process. The result is malloc'd.
char* expand_knob_text(const char* text, KnobTable& table, KnobLookupContext& context);
// As expand_knob_text for the value of the setting name, as a lookup in
// context found it: a cycle or a passed size bound ends the process with a
// message that names the setting and where it is defined.
char* expand_setting_text(const char* name, const char* text, KnobTable& table,
                          KnobLookupContext& context);

// Expands only references to the knob being defined (by its own name, or
// without its local-name or subsystem prefix), which therefore yield its
// previous value. own_name must not be NULL or empty. malloc'd result.
char* expand_self_references(const char* text, const char* own_name, KnobTable& table,
                             KnobLookupContext& context);

// expand_knob_string options
inline constexpr int KNOB_EXPAND_KEEP_DOLLAR = 0x1;
inline constexpr int KNOB_EXPAND_WINDOWS_PATH = 0x2;

// In place. Returns a bit per top-level reference (first 31) that ended up
// non-empty. An evaluator error ends the process with its message.
int expand_knob_string(std::string& value, int options, KnobTable& table,
                       KnobLookupContext& context);

// expand_knob_string that reports an evaluator error or a cycle in errmsg
// (false) instead of ending the process.
bool expand_knob_string_checked(std::string& value, int options, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg);

// In place, leaving the knobs of skip, '$(DOLLAR)' and the special functions
// other than $ENV alone. The number of references skipped, or -1 with
// errmsg set (and printed) on an evaluator error or a cycle.
int expand_knob_string_skipping(std::string& value, const KnobNameSet& skip, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg);

}  // namespace quarlo
