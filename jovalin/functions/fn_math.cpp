// Numeric functions: floor, ceil, ceiling and round; pow; quantize; random.
#include <cmath>
#include <cstdint>
#include <limits>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/functions/random.h"
#include "jovalin/support/case_blind_names.h"

namespace jovalin::builtin {

namespace {

// The real of a value, as ConvertToReal reads numbers, times, booleans and
// numeric strings; false for everything else.
bool RealOf(const Value& value, double& r) {
  if (!WorkCharge().Bytes(fn::TextBytes(value))) return false;  // a numeric string is read
  Value converted;
  return ConvertToReal(value, converted) && converted.IsRealValue(r);
}

}  // namespace

// Integers pass unchanged; everything else is rounded as a real. Results
// beyond the 64-bit range saturate and a NaN gives 0.
bool Round(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  Value value;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  if (value.GetType() == Value::IntegerValue) {
    result = value;
    return true;
  }
  double r = 0;
  if (!RealOf(value, r)) return fn::Error(result);
  double rounded;
  if (EqualNoCase(name, "floor")) {
    rounded = std::floor(r);
  } else if (EqualNoCase(name, "ceil") || EqualNoCase(name, "ceiling")) {
    rounded = std::ceil(r);
  } else if (EqualNoCase(name, "round")) {
    rounded = std::rint(r);  // halves to the even neighbour
  } else {
    return fn::Error(result);
  }
  result.AssignInt(TruncateToInt64(rounded));
  return true;
}

namespace {

// value rounded up to a multiple of a non-zero integer quantum, as
// n - (n rem q) with n = value + q - 1, computed wide so that no step can
// overflow or trap (the smallest integer with a quantum of -1 included).
// False when the answer lies outside the 64-bit range.
bool QuantizeInteger(int64_t value, int64_t quantum, int64_t& out) {
  const __int128 n = static_cast<__int128>(value) + quantum - 1;
  const __int128 rounded = n - n % quantum;
  if (rounded < std::numeric_limits<int64_t>::min() ||
      rounded > std::numeric_limits<int64_t>::max()) {
    return false;
  }
  out = static_cast<int64_t>(rounded);
  return true;
}

bool Quantize(const Value& value, const Value& steps, EvalContext& context, Value& result) {
  double a = 0;
  if (!RealOf(value, a)) return fn::Error(result);

  Value quantum;
  if (fn::IsList(steps)) {
    // The first step at or above the value wins as it is; past the last step
    // that step becomes the quantum.
    quantum.AssignReal(0.0);
    for (const ExprTree* element : fn::ListElements(steps)) {
      Value step;
      if (!fn::Evaluate(element, context, step, result)) return false;
      fn::CheckTag(step);
      double r = 0;
      if (!RealOf(step, r)) return fn::Error(result);
      if (r >= a) {
        result = step;
        return true;
      }
      quantum = step;
    }
  } else {
    quantum = steps;
  }

  int64_t q = 0;
  if (quantum.IsIntegerValue(q)) {
    int64_t i = 0;
    if (q == 0) {
      result = value;
    } else if (value.IsIntegerValue(i)) {
      int64_t rounded = 0;
      if (!QuantizeInteger(i, q, rounded)) return fn::Error(result);
      result.AssignInt(rounded);
    } else {
      const double qr = static_cast<double>(q);
      result.AssignReal(std::ceil(a / qr) * qr);
    }
    return true;
  }
  double qr = 0;
  if (!RealOf(quantum, qr)) return fn::Error(result);
  if (qr >= -1e-8 && qr <= 1e-8) {
    result = value;
  } else {
    result.AssignReal(std::ceil(a / qr) * qr);
  }
  return true;
}

}  // namespace

bool PowQuantize(const char* name, const Arguments& arguments, EvalContext& context,
                 Value& result) {
  if (arguments.size() != 2) return fn::Error(result);
  Value first, second;
  if (!fn::Evaluate(arguments[0], context, first, result)) return false;
  if (!fn::Evaluate(arguments[1], context, second, result)) return false;
  fn::CheckTag(first);
  fn::CheckTag(second);

  if (EqualNoCase(name, "quantize")) return Quantize(first, second, context, result);
  if (!EqualNoCase(name, "pow")) return fn::Error(result);

  int64_t base = 0, exponent = 0;
  if (first.IsIntegerValue(base) && second.IsIntegerValue(exponent) && exponent >= 0) {
    const double p = std::pow(static_cast<double>(base), static_cast<double>(exponent));
    result.AssignInt(TruncateToInt64(std::nearbyint(p)));
    return true;
  }
  double b = 0, e = 0;
  if (!RealOf(first, b) || !RealOf(second, e)) return fn::Error(result);
  result.AssignReal(std::pow(b, e));
  return true;
}

// random() is a real in [0, 1]; random(n) an integer in [0, |n| - 1];
// random(x) a real between 0 and x. random(0) has no range and gives error.
bool Random(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() > 1) return fn::Error(result);
  if (arguments.empty()) {
    result.AssignReal(RandomReal());
    return true;
  }
  Value value;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  int64_t n = 0;
  double x = 0;
  if (value.IsIntegerValue(n)) {
    if (n == 0) return fn::Error(result);
    result.AssignInt(static_cast<int64_t>(RandomInteger()) % n);
  } else if (value.IsRealValue(x)) {
    result.AssignReal(RandomReal() * x);
  } else {
    fn::Error(result);
  }
  return true;
}

}  // namespace jovalin::builtin
