/*
 * Shared plumbing for the functions added to the Jovalin table, plus the call that registers them.
 * A function can run its arguments through evaluate_all, work on the resulting values, and hand a
 * list back through assign_string_list. Errors take two forms: an error value alone, or one that
 * also overwrites the shared jovalin::LastErrorText.
 */
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"

#include <memory>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/records/extensions/jovalin_extension_support.h"

namespace quarlo {

namespace extension_functions {

bool evaluate_all(const Arguments& arguments, EvalContext& context, std::vector<Value>& values,
                  Value& result) {
  // Drops whatever the caller's vector held and gives each argument its slot up front. After a
  // failure at index i, the slots past i still hold default values, since later arguments are not
  // evaluated.
  values.assign(arguments.size(), Value());
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!arguments[i]->Compute(context, values[i])) {
      result.AssignError();
      return false;
    }
  }
  return true;
}

bool assign_string_list(const std::vector<std::string>& items, Value& result,
                        const char** failure) {
  jovalin::ExprList::Items literals;
  literals.reserve(items.size());
  // Until FromVector returns a list, the raw literals belong to this function, so both early
  // returns must free them. Once it succeeds they must not be deleted here.
  auto free_made = [&literals] {
    for (jovalin::ExprTree* literal : literals) delete literal;
  };
  for (const std::string& item : items) {
    Value text;
    text.AssignString(item);
    jovalin::Literal* literal = jovalin::Literal::FromValue(text);
    if (literal == nullptr) {
      free_made();
      *failure = "string expression";
      return false;
    }
    literals.push_back(literal);
  }
  jovalin::ExprList* list = jovalin::ExprList::FromVector(literals);
  if (list == nullptr) {
    free_made();
    *failure = "expression list";
    return false;
  }
  // The shared_ptr takes ownership of the new list. This is the first write to result, so every
  // failure path above leaves it untouched.
  result.AssignSharedList(std::shared_ptr<jovalin::ExprList>(list));
  return true;
}

void assign_string_list_or_die(const std::vector<std::string>& items, Value& result) {
  const char* failure = nullptr;
  if (!assign_string_list(items, result, &failure)) EXCEPT("Assertion ERROR on (%s)", "lst");
}

}  // namespace extension_functions

void set_problem_expression_error(const std::string& message, const jovalin::ExprTree* expression,
                                  jovalin::Value& result) {
  result.AssignError();
  // Replaces any earlier text: "Bad list" with the expression x + 1 gives "Bad list  Problem
  // expression: x + 1".
  jovalin::LastErrorText = message + "  Problem expression: " + jovalin::ErrorTextOf(expression);
}

// The bits match PCRE's own option values. They are OR-ed, so order and repeats do not matter:
// "sIx" gives 4 | 1 | 8 = 13, and null or "" gives 0.
int regex_options_from_letters(const char* letters) {
  int options = 0;
  for (const char* c = letters ? letters : ""; *c; ++c) {
    switch (*c) {
      case 'i':
      case 'I': options |= 1; break;  // caseless
      case 'm':
      case 'M': options |= 2; break;  // multi-line
      case 's':
      case 'S': options |= 4; break;  // dot matches newline
      case 'x':
      case 'X': options |= 8; break;  // extended
      default: break;
    }
  }
  return options;
}

void register_jovalin_extension_functions() {
  using namespace extension_functions;
  using jovalin::FunctionCall;
  FunctionCall::AddFunction("envV1ToV2", env_v1_to_v2);
  FunctionCall::AddFunction("mergeEnvironment", merge_environment);
  FunctionCall::AddFunction("listToArgs", list_to_args);
  FunctionCall::AddFunction("argsToList", args_to_list);
  FunctionCall::AddFunction("stringListSize", string_list_size);
  // These four names share one handler, whose name parameter is what can tell them apart. The
  // member and name-splitting pairs below follow the same pattern.
  FunctionCall::AddFunction("stringListSum", string_list_summary);
  FunctionCall::AddFunction("stringListAvg", string_list_summary);
  FunctionCall::AddFunction("stringListMin", string_list_summary);
  FunctionCall::AddFunction("stringListMax", string_list_summary);
  FunctionCall::AddFunction("stringListMember", string_list_member);
  FunctionCall::AddFunction("stringListIMember", string_list_member);
  FunctionCall::AddFunction("stringList_regexpMember", string_list_regexp_member);
  FunctionCall::AddFunction("userHome", user_home);
  FunctionCall::AddFunction("userMap", user_map);
  FunctionCall::AddFunction("splitusername", split_user_or_slot_name);
  FunctionCall::AddFunction("splitslotname", split_user_or_slot_name);
  FunctionCall::AddFunction("split", split_text);
}

}  // namespace quarlo
