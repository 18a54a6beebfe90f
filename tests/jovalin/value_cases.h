// Value descriptions for table-driven tests: a case table names its operands
// and expected results as Val literals, and the helpers turn them into
// jovalin::Value or compare a result with them.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "jovalin/values/value.h"

namespace quarlo_test {

struct Val {
  int type = jovalin::Value::UndefinedValue;
  int64_t i = 0;
  double r = 0;
  std::string s;
  int32_t offset = 0;
};

inline Val MakeVal(int type, int64_t i = 0, double r = 0, const std::string& s = "",
                   int32_t offset = 0) {
  Val v;
  v.type = type;
  v.i = i;
  v.r = r;
  v.s = s;
  v.offset = offset;
  return v;
}

inline Val U() { return Val{}; }
inline Val E() { return MakeVal(jovalin::Value::ErrorValue); }
inline Val B(bool b) { return MakeVal(jovalin::Value::BooleanValue, b ? 1 : 0); }
inline Val I(int64_t i) { return MakeVal(jovalin::Value::IntegerValue, i); }
inline Val R(double r) { return MakeVal(jovalin::Value::RealValue, 0, r); }
inline Val Rel(double r) { return MakeVal(jovalin::Value::RelativeTimeValue, 0, r); }
inline Val S(const std::string& s) { return MakeVal(jovalin::Value::StringValue, 0, 0, s); }
inline Val Abs(int64_t secs, int32_t offset) {
  return MakeVal(jovalin::Value::AbsoluteTimeValue, secs, 0, "", offset);
}

void Assign(jovalin::Value& v, const Val& d);

// True when the value has the described type and contents; NaN matches NaN.
bool Matches(const jovalin::Value& v, const Val& d);

std::string Describe(const Val& d);
std::string Describe(const jovalin::Value& v);

inline std::ostream& operator<<(std::ostream& os, const Val& d) { return os << Describe(d); }

}  // namespace quarlo_test
