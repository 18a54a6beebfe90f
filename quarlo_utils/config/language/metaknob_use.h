// Metaknobs: 'use CATEGORY : Name(args), Other' applies named configuration
// templates as though their lines stood where the use line stands, with
// '$(N)', '$(N?)', '$(N+)', '$(0)' and '$(N:default)' replaced by the use
// line's arguments. Templates may hold conditionals, error and warning
// lines and further use lines.
//
// In configuration the templates are the compiled-in ones; in a submit
// description (knob-table option 0x1000) a knob CATEGORY.Name of the table
// comes first.
#pragma once

#include <string>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// parse_knob_text results besides 0 and the negative codes of error lines.
inline constexpr int KNOB_TEMPLATE_INVALID = -1111;
inline constexpr int KNOB_TEMPLATE_TOO_DEEP = -2222;
// Use lines nest at most this deep inside templates.
inline constexpr int KNOB_USE_DEPTH_LIMIT = 20;
// Argument references one substitution replaces before it calls the
// arguments a cycle.
inline constexpr int KNOB_USE_ARGUMENT_LIMIT = 1000;

// Applies every template of the list (blank- or comma-separated names, each
// with optional arguments in parentheses). 0, or a negative result after
// reporting the failure.
int apply_use_statement(KnobSource& source, int depth, const char* category, const char* templates,
                        KnobTable& table, KnobLookupContext& context);

// The template with its argument references replaced (malloc'd); NULL when
// the arguments keep producing references (a cycle).
char* substitute_use_arguments(const char* template_text, const char* arguments);

// Parses template text into the table: 0, KNOB_TEMPLATE_INVALID for a line
// that is no statement (or a conditional error), KNOB_TEMPLATE_TOO_DEEP for
// use lines nested too deeply, or the negative result of an error line or
// a nested use.
int parse_knob_text(KnobSource& source, int depth, const char* text, KnobTable& table,
                    KnobLookupContext& context);

// For a remote request: "use CATEGORY : NAME" of a known template gives
// "$CATEGORY.NAME", "NAME = VALUE" gives "NAME"; anything else NULL.
// malloc'd.
char* use_line_to_template_ref(const char* line);

}  // namespace quarlo
