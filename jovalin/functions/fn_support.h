// Helpers shared by the built-in functions.
//
// Every built-in follows one calling convention: a wrong argument count gives
// the error value and the call succeeds; an argument that cannot be evaluated
// gives error and the call fails. Arguments are evaluated in the call's own
// context, and list elements likewise: no depth budget is spent and the
// current record is not rebound per element.
#pragma once

#include <pcre.h>

#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class ExprList;

namespace fn {

using Arguments = std::vector<ExprTree*>;

// Evaluates one argument; on failure the result becomes error and false comes back.
inline bool Evaluate(const ExprTree* argument, EvalContext& context, Value& value, Value& result) {
  if (argument->Compute(context, value)) return true;
  result.AssignError();
  return false;
}

// Sets error and says the call succeeded: the answer to a wrong count or type.
inline bool Error(Value& result) {
  result.AssignError();
  return true;
}

inline bool Undefined(Value& result) {
  result.AssignUndefined();
  return true;
}

inline bool IsList(const Value& v) {
  return v.GetType() == Value::ListValue || v.GetType() == Value::SharedListValue;
}
inline bool IsRecord(const Value& v) {
  return v.GetType() == Value::RecordValue || v.GetType() == Value::SharedRecordValue;
}

// The element trees of a list value (borrowed from the value, which must
// outlive them), a step charged for each; empty for any other value, and
// when the items spent the meter.
std::vector<ExprTree*> ListElements(const Value& listValue);

// Ends the program for a value whose tag evaluation never produces.
[[noreturn]] void ImpossibleValue();

// Ends the program unless the tag is one of the thirteen known ones (null
// included as impossible).
void CheckTag(const Value& v);

// The bytes of a string value's text; none for any other value.
inline std::size_t TextBytes(const Value& v) {
  const std::string* s = v.StringPtr();
  return s != nullptr ? s->size() : 0;
}

// The text of a value as the string functions take it: the string itself,
// or its conversion, its bytes charged as they are copied. Undefined or
// error (in result) when there is none, with false.
bool TextOf(const Value& v, std::string& text, Value& result);

// A compiled pattern, freed however the function leaves.
struct CompiledPattern {
  pcre* re = nullptr;
  CompiledPattern() = default;
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern() {
    if (re) pcre_free(re);
  }
};

}  // namespace fn
}  // namespace jovalin
