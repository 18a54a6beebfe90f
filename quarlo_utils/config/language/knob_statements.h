// Where the statements beyond plain assignments plug into the configuration
// parser: conditionals (if / elif / else / endif), keyword statements
// (include, use, error, warning) and the line handler of submit
// descriptions.
//
// The parser hands every line to the conditional state first (a line it
// consumes goes no further, and lines under a branch not taken are skipped),
// then each assignment-like line to the keyword statements
// (run_keyword_statement, knob_keywords.cpp); the rest are assignments or
// the line handler's.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

class MacroStream;

// The conditional nesting of one parse: bit 1 << k belongs to level k,
// level 0 being outside any if.
class ConditionalState {
 public:
  uint64_t taken = 1;
  uint64_t ever_taken = 0;
  uint64_t awaiting_else = 0;
  uint64_t level_bit = 1;

  // True when line is a conditional statement (consumed; errmsg set on an
  // error).
  bool process(const char* line, std::string& errmsg, KnobTable& table, KnobLookupContext& context);
  // Whether lines at the current level are taken.
  bool is_active() const;
  bool inside_if() const { return level_bit > 1; }
};

// A handler for the lines of a submit description that are not assignments.
// Returns 0 to go on, -1 for a line it cannot parse, any other value to
// stop the parse with it.
struct KnobLineHandler {
  int (*handle)(void* user, KnobSource& source, KnobTable& table, const char* line,
                std::string& errmsg) = nullptr;
  void* user = nullptr;
};

// Flags of an include statement's keywords.
inline constexpr unsigned INCLUDE_SOURCE = 0x1;
inline constexpr unsigned INCLUDE_COMMAND = 0x2;     // "output" or "command"
inline constexpr unsigned INCLUDE_INTO = 0x4;        // "into" a cache file
inline constexpr unsigned INCLUDE_IF_EXISTS = 0x10;  // "ifexist": missing is no error

// Reads the words between "include" and ':' into flags (and the cache file
// after "into"); false with errtext (possibly empty) for words it does not
// know.
bool parse_include_keywords(const char* text, unsigned& flags, std::string& into_target,
                            std::string& errtext);

// Includes nest at most this deep.
inline constexpr int KNOB_INCLUDE_DEPTH_LIMIT = 20;

// Options of parse_knob_stream
inline constexpr unsigned KNOB_PARSE_EXPAND_FULLY = 0x2;
inline constexpr unsigned KNOB_PARSE_NO_INCLUDE = 0x2000;

// The parts of a statement line after the name/operator split.
struct KnobStatement {
  const char* name;          // up to the first white space, '=' or ':'
  const char* keyword_text;  // between the name and the operator, trimmed
  const char* op;            // ":", "=" or "@="
  const char* value;         // after the operator and its white space
};

// True when the statement is an include, use, error or warning statement;
// it has then been carried out and *result holds 0 to go on, or the
// negative result that ends the parse.
bool run_keyword_statement(MacroStream& stream, const KnobStatement& statement, KnobTable& table,
                           unsigned options, KnobLookupContext& context, std::string& errmsg,
                           int depth, const KnobLineHandler* handler, int* result);

}  // namespace quarlo
