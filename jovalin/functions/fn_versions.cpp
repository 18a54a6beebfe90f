// Version comparisons: versioncmp, versionLE/LT/GE/GT/EQ and
// version_in_range, all on the texts of their arguments by NaturalCompare.
#include <cstring>
#include <string>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/values/natural_compare.h"

namespace jovalin::builtin {

namespace {

// The text of an argument; false when it has none (undefined included).
bool VersionText(const Value& value, std::string& text) {
  fn::CheckTag(value);
  Value converted;
  if (!ConvertToString(value, converted) || !converted.StringPtr()) return false;
  text = *converted.StringPtr();
  return WorkCharge().Bytes(text.size());
}

}  // namespace

// versioncmp answers in any spelling; the boolean tests only in their own.
bool VersionCompare(const char* name, const Arguments& arguments, EvalContext& context,
                    Value& result) {
  if (arguments.size() != 2) return fn::Error(result);
  Value first, second;
  if (!fn::Evaluate(arguments[0], context, first, result)) return false;
  if (!fn::Evaluate(arguments[1], context, second, result)) return false;
  if (first.IsUndefinedValue() || second.IsUndefinedValue()) return fn::Undefined(result);
  std::string a, b;
  if (!VersionText(first, a) || !VersionText(second, b)) return fn::Error(result);
  // The comparison reads each text at most twice: once for the common part,
  // once more for the digit run the first difference falls in.
  if (!WorkCharge().Bytes(2 * (a.size() + b.size()))) return fn::Error(result);
  const int c = NaturalCompare(a.c_str(), b.c_str());

  if (EqualNoCase(name, "versioncmp")) {
    result.AssignInt(c);
  } else if (std::strcmp(name, "versionLE") == 0) {
    result.AssignBool(c <= 0);
  } else if (std::strcmp(name, "versionLT") == 0) {
    result.AssignBool(c < 0);
  } else if (std::strcmp(name, "versionGE") == 0) {
    result.AssignBool(c >= 0);
  } else if (std::strcmp(name, "versionGT") == 0) {
    result.AssignBool(c > 0);
  } else if (std::strcmp(name, "versionEQ") == 0) {
    result.AssignBool(c == 0);
  } else {
    fn::Error(result);
  }
  return true;
}

// An undefined bound gives undefined; an undefined version has no text and
// gives error.
bool VersionInRange(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 3) return fn::Error(result);
  Value version, lower, upper;
  if (!fn::Evaluate(arguments[0], context, version, result)) return false;
  if (!fn::Evaluate(arguments[1], context, lower, result)) return false;
  if (!fn::Evaluate(arguments[2], context, upper, result)) return false;
  if (lower.IsUndefinedValue() || upper.IsUndefinedValue()) return fn::Undefined(result);
  std::string v, lo, hi;
  if (!VersionText(version, v) || !VersionText(lower, lo) || !VersionText(upper, hi)) {
    return fn::Error(result);
  }
  if (!WorkCharge().Bytes(2 * (lo.size() + 2 * v.size() + hi.size()))) return fn::Error(result);
  result.AssignBool(NaturalCompare(lo.c_str(), v.c_str()) <= 0 &&
                    NaturalCompare(v.c_str(), hi.c_str()) <= 0);
  return true;
}

}  // namespace jovalin::builtin
