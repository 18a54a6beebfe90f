// Shared pieces of the extension functions: their signatures for the
// registration table, argument evaluation, and string-list results.
#pragma once

#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace quarlo::extension_functions {

using Arguments = std::vector<jovalin::ExprTree*>;
using jovalin::EvalContext;
using jovalin::Value;

// Plain error: the error value, and the call still has a value.
inline bool plain_error(Value& result) {
  result.AssignError();
  return true;
}

// Evaluates every argument in call order into values; at the first failure
// the result becomes error and false comes back.
bool evaluate_all(const Arguments& arguments, EvalContext& context, std::vector<Value>& values,
                  Value& result);

// Makes result a shared list of string literals. False when a literal or
// the list cannot be made: whatever was made is freed, the result is left
// alone, and failure names what could not be made ("string expression" or
// "expression list").
bool assign_string_list(const std::vector<std::string>& items, Value& result, const char** failure);
// The same for lists whose allocation failing is a broken invariant.
void assign_string_list_or_die(const std::vector<std::string>& items, Value& result);

bool env_v1_to_v2(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result);
bool merge_environment(const char* name, const Arguments& arguments, EvalContext& context,
                       Value& result);
bool list_to_args(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result);
bool args_to_list(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result);
bool string_list_size(const char* name, const Arguments& arguments, EvalContext& context,
                      Value& result);
bool string_list_summary(const char* name, const Arguments& arguments, EvalContext& context,
                         Value& result);
bool string_list_member(const char* name, const Arguments& arguments, EvalContext& context,
                        Value& result);
bool string_list_regexp_member(const char* name, const Arguments& arguments, EvalContext& context,
                               Value& result);
bool user_home(const char* name, const Arguments& arguments, EvalContext& context, Value& result);
bool user_map(const char* name, const Arguments& arguments, EvalContext& context, Value& result);
bool split_user_or_slot_name(const char* name, const Arguments& arguments, EvalContext& context,
                             Value& result);
bool split_text(const char* name, const Arguments& arguments, EvalContext& context, Value& result);

}  // namespace quarlo::extension_functions
