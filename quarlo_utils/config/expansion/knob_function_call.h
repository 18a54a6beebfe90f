// What the special functions of knob references share: how an argument is
// read (a knob's value, or the argument text itself), how values are
// expanded, and which of the two evaluators asked (the fatal one reads its
// arguments as a list and ends the process on an error; the text one reads
// comma-separated fields and reports errors as text).
#pragma once

#include <string>
#include <vector>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// Expansions started inside special functions nest at most this deep; a
// deeper one is a cycle.
inline constexpr int KNOB_FUNCTION_NESTING_LIMIT = 100;

struct KnobFunctionCall {
  bool fatal;  // evaluate_knob_function's readings and messages
  KnobTable& table;
  KnobLookupContext& context;
  // The first error of a nested expansion in the text evaluator, which
  // then fails the whole reference.
  mutable std::string nested_error = {};

  // The text with its references expanded: every '$(DOLLAR)' becomes '$'
  // in the fatal evaluator, and in the text evaluator only with dollar_too.
  std::string expand(const std::string& text, bool dollar_too = false) const;
  // The knob's raw value when a knob has that name, else the text itself;
  // expanded when it holds '$'.
  std::string knob_or_text(const std::string& argument, bool dollar_too = false) const;
  // The knob's value expanded, or nothing when no knob has that name.
  bool knob_value(const std::string& name, std::string& value) const;
  // The body as the evaluator reads it: the fatal evaluator's list
  // (entries split at commas, white space trimmed, empty ones dropped), or
  // the text evaluator's fields (every comma separates, empty fields count).
  std::vector<std::string> arguments(const std::string& body) const;
};

// Fields between commas, trimmed; an empty text is one empty field.
std::vector<std::string> comma_fields(const std::string& text);
// Entries of a comma list with empty ones dropped (runs of commas and white
// space are one gap).
std::vector<std::string> comma_list(const std::string& text);

// One function's result: the replacement, or an error message in the
// calling evaluator's wording.
struct KnobFunctionResult {
  bool ok = true;
  std::string text;
  std::string error;

  static KnobFunctionResult value(std::string text) { return {true, std::move(text), {}}; }
  static KnobFunctionResult failure(std::string error) { return {false, {}, std::move(error)}; }
};

// The functions of knob_function_values.cpp.
KnobFunctionResult knob_function_int(const KnobFunctionCall& call, const std::string& body);
KnobFunctionResult knob_function_real(const KnobFunctionCall& call, const std::string& body);
KnobFunctionResult knob_function_string(const KnobFunctionCall& call, const std::string& body);
KnobFunctionResult knob_function_eval(const KnobFunctionCall& call, const std::string& body);

// The path function of knob_path_function.cpp: letters are the option
// letters ("nx" for $BASENAME, "p" for $DIRNAME).
KnobFunctionResult knob_function_path(const KnobFunctionCall& call, const std::string& letters,
                                      const std::string& body);

}  // namespace quarlo
