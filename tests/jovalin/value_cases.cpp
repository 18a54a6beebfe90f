/*
 * Builds a Value from a case description by its type tag, and sends both comparison and printing
 * through that same builder, so a description has one meaning throughout.
 */
#include "value_cases.h"

#include <sstream>

namespace quarlo_test {

using jovalin::Value;

void Assign(Value& v, const Val& d) {
  switch (d.type) {
    case Value::ErrorValue: v.AssignError(); break;
    case Value::BooleanValue: v.AssignBool(d.i != 0); break;
    case Value::IntegerValue: v.AssignInt(d.i); break;
    case Value::RealValue: v.AssignReal(d.r); break;
    case Value::RelativeTimeValue: v.AssignRelTime(d.r); break;
    case Value::AbsoluteTimeValue: v.AssignAbsTime(jovalin::AbsTime{d.i, d.offset}); break;
    case Value::StringValue: v.AssignString(d.s); break;
    default: v.AssignUndefined(); break;
  }
}

bool Matches(const Value& v, const Val& d) {
  if (v.GetType() != d.type) return false;
  double r;
  // SameAs reports NaN unequal to NaN, so an expected NaN is settled before reaching it. The tags
  // already agree here, so r holds v's own number.
  if ((v.IsRealValue(r) || v.IsRelativeTimeValue(r)) && std::isnan(d.r)) return std::isnan(r);
  Value expected;
  Assign(expected, d);
  return v.SameAs(expected);
}

std::string Describe(const Val& d) {
  Value v;
  Assign(v, d);
  return Describe(v);
}

std::string Describe(const Value& v) {
  std::ostringstream os;
  os << "tag " << v.GetType() << " ";
  jovalin::AbsTime t;
  // Printed as raw seconds and offset, which needs no calendar conversion.
  if (v.IsAbsoluteTimeValue(t)) {
    os << "abs(" << t.secs << ", " << t.offset << ")";
  } else {
    os << v;
  }
  return os.str();
}

}  // namespace quarlo_test
