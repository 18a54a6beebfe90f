// The condition language of configuration 'if' and 'elif' lines: numbers,
// true/false and yes/no words, 'defined NAME', 'defined use CATEGORY[:Name]',
// 'version OP M.m[.s]', and, in a record context, record-language
// expressions. A leading '!' negates; references are expanded first.
#pragma once

#include <string>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

enum class ConditionClass {
  empty,
  number,
  boolean,
  identifier,
  version_test,
  defined_test,
  complex,
};

// The class of a condition text (see the .cpp for the features that decide
// it). Without keywords, "version ..." and "defined ..." are complex.
ConditionClass classify_condition(const char* text, bool allow_keywords);

// Evaluates a condition that needs no expansion: true with the truth in
// value, or false with errmsg set.
bool evaluate_condition(const char* text, bool& value, std::string& errmsg, KnobTable& table,
                        KnobLookupContext& context);

// Expands the text when it holds '$', reads a leading '!' and evaluates:
// true when the text is a valid condition, with its truth in value. An
// expansion that leaves nothing is false.
bool evaluate_if_condition(const char* text, bool& value, std::string& errmsg, KnobTable& table,
                           KnobLookupContext& context);

}  // namespace quarlo
