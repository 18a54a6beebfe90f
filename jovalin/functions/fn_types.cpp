// Type tests (isinteger, islist, ...) and the conversions int, real, string
// and bool.
#include <cmath>
#include <cstring>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/support/case_blind_names.h"

namespace jovalin::builtin {

namespace {

struct TypeTestName {
  const char* name;
  int32_t tags;  // the value's tag must be one of these
};

const TypeTestName kTypeTests[] = {
    {"isundefined", Value::UndefinedValue},
    {"iserror", Value::ErrorValue},
    {"isstring", Value::StringValue},
    {"isinteger", Value::IntegerValue},
    {"isreal", Value::RealValue},
    {"isboolean", Value::BooleanValue},
    {"isjovalin", Value::RecordValue | Value::SharedRecordValue},
    {"islist", Value::ListValue | Value::SharedListValue},
    {"isabstime", Value::AbsoluteTimeValue},
    {"isreltime", Value::RelativeTimeValue},
};

// Evaluates the single argument of a one-argument function.
bool SingleArgument(const Arguments& arguments, EvalContext& context, Value& value, Value& result,
                    bool& ok) {
  if (arguments.size() != 1) {
    ok = fn::Error(result);
    return false;
  }
  if (!fn::Evaluate(arguments[0], context, value, result)) {
    ok = false;
    return false;
  }
  fn::CheckTag(value);
  return true;
}

}  // namespace

// The tests look at the tag alone: undefined and error are answers, not
// passed through.
bool TypeTest(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  Value value;
  bool ok = true;
  if (!SingleArgument(arguments, context, value, result, ok)) return ok;
  for (const TypeTestName& test : kTypeTests) {
    if (EqualNoCase(name, test.name)) {
      result.AssignBool((value.GetType() & test.tags) != 0);
      return true;
    }
  }
  return fn::Error(result);
}

// The conversions succeed whatever they produce: their own undefined or
// error is the result.
bool ToInteger(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  Value value;
  bool ok = true;
  if (!SingleArgument(arguments, context, value, result, ok)) return ok;
  if (!WorkCharge().Bytes(fn::TextBytes(value))) return fn::Error(result);  // the number read
  ConvertToInteger(value, result);
  return true;
}

bool ToReal(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  Value value;
  bool ok = true;
  if (!SingleArgument(arguments, context, value, result, ok)) return ok;
  if (!WorkCharge().Bytes(fn::TextBytes(value))) return fn::Error(result);  // the number read
  ConvertToReal(value, result);
  return true;
}

bool ToString(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  Value value;
  bool ok = true;
  if (!SingleArgument(arguments, context, value, result, ok)) return ok;
  ConvertToString(value, result);
  // A list or record is printed, a string copied: the text's bytes either way.
  if (!WorkCharge().Bytes(fn::TextBytes(result))) return fn::Error(result);
  return true;
}

// Truth that does not depend on the lenient switch: numbers are true when
// not zero, and only the words true and false (any case) are truths of a string.
bool ToBool(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  Value value;
  bool ok = true;
  if (!SingleArgument(arguments, context, value, result, ok)) return ok;
  switch (value.GetType()) {
    case Value::UndefinedValue: result.AssignUndefined(); return true;
    case Value::BooleanValue: {
      bool b = false;
      value.IsBooleanValue(b);
      result.AssignBool(b);
      return true;
    }
    case Value::IntegerValue: {
      int64_t i = 0;
      value.IsIntegerValue(i);
      result.AssignBool(i != 0);
      return true;
    }
    case Value::RealValue: {
      double r = 0;
      value.IsRealValue(r);
      result.AssignBool(r != 0.0);  // a NaN is true
      return true;
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      value.IsRelativeTimeValue(secs);
      result.AssignBool(TruncateToInt64(secs) != 0);
      return true;
    }
    case Value::StringValue: {
      const std::string& s = *value.StringPtr();
      if (EqualNoCase(s, "false")) {
        result.AssignBool(false);
      } else if (EqualNoCase(s, "true")) {
        result.AssignBool(true);
      } else {
        result.AssignUndefined();
      }
      return true;
    }
    default: return fn::Error(result);
  }
}

}  // namespace jovalin::builtin
