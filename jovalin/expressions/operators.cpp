// What each operator computes from its operand values.
//
// Strict operators let error, then undefined, through before they look at
// anything else; is, isnt, ||, && and ?: decide for themselves. Type
// mismatches give the error value: ApplyOperator never fails. The mask it
// returns names the operands that decided the result (bit 1 first, 2 second,
// 4 third) for the significant-expression builder.
#include <string>
#include <string_view>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/record_eval.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/failure_exit.h"
#include "jovalin/values/float_checks.h"
#include "jovalin/values/integer_arithmetic.h"

namespace jovalin {

namespace {

using Kind = Operation::OpKind;

bool IsRecordType(int t) { return t == Value::RecordValue || t == Value::SharedRecordValue; }
bool IsListType(int t) { return t == Value::ListValue || t == Value::SharedListValue; }

// The common kind of two operands for arithmetic and the ordering
// comparisons; booleans become integers and a lone integer beside a real
// becomes a real, in place.
int UnifyNumbers(Value& v1, Value& v2) {
  // The tests run in order of rank, so the first type found on either side wins: a string beside
  // an integer gives StringValue, and the caller then fails to read the integer as a string. Only
  // booleans, integers and reals get past these returns to be converted.
  const int t1 = v1.GetType(), t2 = v2.GetType();
  if (IsRecordType(t1) || IsRecordType(t2)) return Value::RecordValue;
  if (IsListType(t1) || IsListType(t2)) return Value::ListValue;
  if (t1 == Value::StringValue || t2 == Value::StringValue) return Value::StringValue;
  if (t1 == Value::UndefinedValue || t2 == Value::UndefinedValue) return Value::UndefinedValue;
  if (t1 == Value::ErrorValue || t2 == Value::ErrorValue) return Value::ErrorValue;
  if (t1 == Value::AbsoluteTimeValue || t2 == Value::AbsoluteTimeValue) {
    return Value::AbsoluteTimeValue;
  }
  if (t1 == Value::RelativeTimeValue || t2 == Value::RelativeTimeValue) {
    return Value::RelativeTimeValue;
  }
  bool b;
  // So true + 2 is worked out as 1 + 2. A boolean beside a time has already returned above and
  // stays a boolean, which TimeArithmetic relies on to reject it.
  if (v1.IsBooleanValue(b)) v1.AssignInt(b ? 1 : 0);
  if (v2.IsBooleanValue(b)) v2.AssignInt(b ? 1 : 0);
  int64_t i1, i2;
  double r;
  const bool int1 = v1.IsIntegerValue(i1), int2 = v2.IsIntegerValue(i2);
  if (int1 && int2) return Value::IntegerValue;
  // At most one of these two lines applies, as two integers have already returned. The conversion
  // to double can round integers beyond 2^53, so a large integer may compare equal to a nearby
  // real.
  if (int1 && v2.IsRealValue(r)) v1.AssignReal(static_cast<double>(i1));
  if (int2 && v1.IsRealValue(r)) v2.AssignReal(static_cast<double>(i2));
  return Value::RealValue;
}

// Serves values directly, and strings through their comparison result set against 0. is and isnt
// share the cases of == and !=, since what sets them apart is settled in ComparisonOp before the
// call.
template <typename T>
bool Ordered(int kind, const T& a, const T& b) {
  switch (kind) {
    case Operation::LessThanOp: return a < b;
    case Operation::LessOrEqualOp: return a <= b;
    case Operation::NotEqualOp:
    case Operation::IsntOp: return a != b;
    case Operation::EqualOp:
    case Operation::IsOp: return a == b;
    case Operation::GreaterOrEqualOp: return a >= b;
    default: return a > b;
  }
}

// The ordering and equality kinds first bring both operands to a common type, while is and isnt
// compare them as they stand: 1 == 1.0 is true but 1 is 1.0 is false. Both operands count as
// deciding on every path, hence the constant mask 3.
int ComparisonOp(int kind, Value& v1, Value& v2, Value& result) {
  const bool identity = kind == Operation::IsOp || kind == Operation::IsntOp;
  int common;
  if (identity) {
    common = v1.GetType();
    // Different types settle identity at once: is gives false, isnt gives true. This also covers
    // undefined or error beside an ordinary value.
    if (common != v2.GetType()) {
      result.AssignBool(kind == Operation::IsntOp);
      return 3;
    }
    // These types carry nothing further to compare, so two undefined or two error values are
    // identical. The strict kinds never get here with them, because ApplyOperator has already
    // passed them through.
    if (common == Value::ErrorValue || common == Value::UndefinedValue) {
      result.AssignBool(kind == Operation::IsOp);
      return 3;
    }
  } else {
    common = UnifyNumbers(v1, v2);
  }

  bool truth = false;
  switch (common) {
    case Value::BooleanValue: {
      bool a, b;
      // Booleans reach this case only through is and isnt, as UnifyNumbers turns them into
      // integers for the other kinds: true == 1 compares 1 with 1.
      if (!identity || !v1.IsBooleanValue(a) || !v2.IsBooleanValue(b)) {
        result.AssignError();
        return 3;
      }
      truth = Ordered(kind, static_cast<int>(a), static_cast<int>(b));
      break;
    }
    case Value::IntegerValue: {
      int64_t a, b;
      if (!v1.IsIntegerValue(a) || !v2.IsIntegerValue(b)) {
        result.AssignError();
        return 3;
      }
      truth = Ordered(kind, a, b);
      break;
    }
    case Value::RealValue:
    case Value::RelativeTimeValue: {
      double a, b;
      // Both operands must really have the common type. UnifyNumbers also reports a relative time
      // when the other side is a plain number, and that mix ends as error.
      const bool ok = common == Value::RealValue
                          ? v1.IsRealValue(a) && v2.IsRealValue(b)
                          : v1.IsRelativeTimeValue(a) && v2.IsRelativeTimeValue(b);
      if (!ok) {
        result.AssignError();
        return 3;
      }
      truth = Ordered(kind, a, b);  // IEEE rules: NaN is unordered and unequal
      break;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime a, b;
      if (!v1.IsAbsoluteTimeValue(a) || !v2.IsAbsoluteTimeValue(b)) {
        result.AssignError();
        return 3;
      }
      // Identity also asks for the same offset. The other kinds look at the seconds alone, so one
      // instant written with two offsets is == but not is.
      if (identity) {
        const bool same = a.secs == b.secs && a.offset == b.offset;
        truth = kind == Operation::IsOp ? same : !same;
      } else {
        truth = Ordered(kind, a.secs, b.secs);
      }
      break;
    }
    case Value::StringValue: {
      const std::string* a = v1.StringPtr();
      const std::string* b = v2.StringPtr();
      if (a == nullptr || b == nullptr) {
        result.AssignError();
        return 3;
      }
      // Both compare up to the first NUL byte; only identity minds case.
      const std::string_view left(a->c_str()), right(b->c_str());
      const int order = identity ? left.compare(right) : CompareNoCase(left, right);
      // The three-way result is set against 0 with the same operator: "abc" < "abd" gives a
      // negative order, and order < 0 is true.
      truth = Ordered(kind, order, 0);
      break;
    }
    default:  // records and lists are never compared, not even by is
      result.AssignError();
      return 3;
  }
  result.AssignBool(truth);
  return 3;
}

// Strings, records and lists are kept out here, before UnifyNumbers could pick one of them as the
// common type.
bool IsArithmeticOperand(int t) {
  return t == Value::BooleanValue || t == Value::IntegerValue || t == Value::RealValue ||
         t == Value::RelativeTimeValue || t == Value::AbsoluteTimeValue;
}

// Seconds of a relative time as they move an absolute time: truncated toward
// zero into 64 bits (values beyond that range stop at its ends).
int64_t TimeStep(double seconds) { return TruncateToInt64(seconds); }

// Runs when at least one operand is a time. Each operand is probed for every role it can play, and
// the operator then picks the pairs that have a meaning; a pair not listed gives error.
int TimeArithmetic(int kind, const Value& v1, const Value& v2, Value& result) {
  AbsTime a1{}, a2{};
  double r1 = 0, r2 = 0;
  const bool abs1 = v1.IsAbsoluteTimeValue(a1), abs2 = v2.IsAbsoluteTimeValue(a2);
  const bool rel1 = v1.IsRelativeTimeValue(r1), rel2 = v2.IsRelativeTimeValue(r2);
  double n1 = 0, n2 = 0;
  // Booleans are excluded explicitly, so a relative time times true is an error although true + 2
  // works for plain numbers.
  const bool num1 = v1.NumberAsReal(n1) && v1.GetType() != Value::BooleanValue;
  const bool num2 = v2.NumberAsReal(n2) && v2.GetType() != Value::BooleanValue;

  switch (kind) {
    case Operation::AdditionOp:
      if (abs1 && rel2) {
        // The result keeps the offset of the absolute operand. The step is cut to whole seconds
        // first, so adding 1.9 seconds moves the time by 1.
        result.AssignAbsTime(AbsTime{WrapAdd(a1.secs, TimeStep(r2)), a1.offset});
      } else if (rel1 && abs2) {
        result.AssignAbsTime(AbsTime{WrapAdd(a2.secs, TimeStep(r1)), a2.offset});
      } else if (rel1 && rel2) {
        result.AssignRelTime(r1 + r2);
      } else {
        result.AssignError();
      }
      return 3;
    case Operation::SubtractionOp:
      if (abs1 && abs2) {
        // Only the seconds are subtracted, so the offsets do not affect the distance between two
        // absolute times.
        result.AssignRelTime(static_cast<double>(WrapSub(a1.secs, a2.secs)));
      } else if (abs1 && rel2) {
        result.AssignAbsTime(AbsTime{WrapSub(a1.secs, TimeStep(r2)), a1.offset});
      } else if (rel1 && rel2) {
        result.AssignRelTime(r1 - r2);
      } else {
        result.AssignError();
      }
      return 3;
    case Operation::MultiplicationOp:
      if (rel1 && num2) {
        // The number may stand on either side of a product, but only on the right of a quotient: a
        // number divided by a relative time is an error.
        result.AssignRelTime(r1 * n2);
      } else if (num1 && rel2) {
        result.AssignRelTime(n1 * r2);
      } else {
        result.AssignError();
      }
      return 3;
    case Operation::DivisionOp:
      if (rel1 && num2) {
        result.AssignRelTime(r1 / n2);
      } else {
        result.AssignError();
      }
      return 3;
    default: result.AssignError(); return 3;
  }
}

int IntegerArithmetic(int kind, int64_t a, int64_t b, Value& result) {
  switch (kind) {
    case Operation::AdditionOp: result.AssignInt(WrapAdd(a, b)); break;
    case Operation::SubtractionOp: result.AssignInt(WrapSub(a, b)); break;
    case Operation::MultiplicationOp: result.AssignInt(WrapMul(a, b)); break;
    case Operation::DivisionOp:
      // Division by zero is undefined behaviour in C++ for integers, so it is turned into the
      // error value first. The remainder below needs the same test.
      if (b == 0) {
        result.AssignError();
      } else {
        result.AssignInt(TruncatingDivide(a, b));
      }
      break;
    default:
      if (b == 0) {
        result.AssignError();
      } else {
        result.AssignInt(TruncatingRemainder(a, b));
      }
      break;
  }
  return 3;
}

int RealArithmetic(int kind, double a, double b, Value& result) {
  double r;
  switch (kind) {
    case Operation::AdditionOp: r = a + b; break;
    case Operation::SubtractionOp: r = a - b; break;
    case Operation::MultiplicationOp: r = a * b; break;
    case Operation::DivisionOp: r = a / b; break;
    // The remainder has no rule for reals, so 5.5 % 2 is an error. A single real operand is enough
    // to bring a pair here.
    default: result.AssignError(); return 3;
  }
  if (IsInf(r) == 1) {
    result.AssignError();
  } else {
    result.AssignReal(r);
  }
  return 3;
}

// Checks the first operand, settles unary minus, and only then looks at the second. After
// unification the pair goes to time, integer or real arithmetic.
int ArithmeticOp(int kind, Value& v1, Value& v2, Value& result) {
  if (!IsArithmeticOperand(v1.GetType())) {
    result.AssignError();
    return 3;
  }
  // Must come before the test of v2, which is only a placeholder for a unary operator.
  if (kind == Operation::UnaryMinusOp) {
    bool b;
    int64_t i;
    double r;
    if (v1.IsBooleanValue(b)) {
      // Minus on a boolean is logical negation and stays boolean: -true is false, not -1. An
      // absolute time passes the operand test but has no negation and ends as error below.
      result.AssignBool(!b);
    } else if (v1.IsIntegerValue(i)) {
      result.AssignInt(WrapNegate(i));
    } else if (v1.IsRealValue(r)) {
      result.AssignReal(-r);
    } else if (v1.IsRelativeTimeValue(r)) {
      result.AssignRelTime(-r);
    } else {
      result.AssignError();
    }
    return 1;
  }
  if (!IsArithmeticOperand(v2.GetType())) {
    result.AssignError();
    return 3;
  }
  const int common = UnifyNumbers(v1, v2);
  if (common == Value::AbsoluteTimeValue || common == Value::RelativeTimeValue) {
    return TimeArithmetic(kind, v1, v2, result);
  }
  int64_t i1, i2;
  if (common == Value::IntegerValue && v1.IsIntegerValue(i1) && v2.IsIntegerValue(i2)) {
    return IntegerArithmetic(kind, i1, i2, result);
  }
  double r1, r2;
  // Mixed pairs such as 1 + 2.5 arrive here as 1.0 and 2.5, because UnifyNumbers rewrote the
  // integer in place.
  if (v1.IsRealValue(r1) && v2.IsRealValue(r2)) return RealArithmetic(kind, r1, r2, result);
  result.AssignError();
  return 3;
}

// Gives a non-boolean operand its truth value where it has one (numbers in
// lenient mode).
void ToTruthValue(Value& v) {
  bool truth;
  if (v.GetType() != Value::BooleanValue && v.TruthOf(truth)) v.AssignBool(truth);
}

bool IsLogicalOperand(const Value& v) {
  const int t = v.GetType();
  return t == Value::ErrorValue || t == Value::UndefinedValue || t == Value::BooleanValue;
}

// Converts both operands to truth values where it can, then applies three-valued logic in which
// error and undefined are legal operands. The mask names the first operand alone when it settles
// the result.
int LogicalOp(int kind, Value& v1, Value& v2, Value& result) {
  ToTruthValue(v1);
  ToTruthValue(v2);
  if (!IsLogicalOperand(v1)) {
    result.AssignError();
    return 1;
  }
  if (!IsLogicalOperand(v2)) {
    result.AssignError();
    return 2;
  }
  bool b1 = false, b2 = false;
  const bool bool1 = v1.IsBooleanValue(b1);
  const bool bool2 = v2.IsBooleanValue(b2);
  if (kind == Operation::LogicalNotOp) {
    if (bool1) {
      result.AssignBool(!b1);
    } else {
      // Only error and undefined are left here, and not hands them on unchanged.
      result.AssignFrom(v1);
    }
    return 1;
  }
  // || and && are mirror images: the dominant value decides on its own.
  const bool dominant = kind == Operation::LogicalOrOp;
  // The dominant value is true for || and false for &&. With it on the left the right side is
  // ignored, so false && error is false.
  if (bool1 && b1 == dominant) {
    result.AssignBool(dominant);
    return 1;
  }
  // An error on the left wins even over a dominant right side: error || true is error.
  if (v1.GetType() == Value::ErrorValue) {
    result.AssignError();
    return 1;
  }
  if (v1.GetType() == Value::UndefinedValue) {
    // An undefined left side can still be overruled: undefined || true is true, while undefined ||
    // false stays undefined. An error on the right is handed on by the last branch.
    if (bool2 && b2 == dominant) {
      result.AssignBool(dominant);
    } else if (bool2) {
      result.AssignUndefined();
    } else {
      result.AssignFrom(v2);
    }
    return 3;
  }
  // The left side is now the non-dominant boolean, so the right side is the result whatever it is:
  // false || undefined is undefined.
  result.AssignFrom(v2);
  return 3;
}

int BitwiseOp(int kind, const Value& v1, const Value& v2, Value& result) {
  int64_t a, b;
  if (kind == Operation::BitwiseNotOp) {
    if (v1.IsIntegerValue(a)) {
      result.AssignInt(~a);
    } else {
      result.AssignError();
    }
    return 1;
  }
  // There is no conversion here, so a boolean or real operand gives error even where arithmetic
  // would accept it.
  if (!v1.IsIntegerValue(a) || !v2.IsIntegerValue(b)) {
    result.AssignError();
    return 3;
  }
  switch (kind) {
    case Operation::BitwiseOrOp: result.AssignInt(a | b); break;
    case Operation::BitwiseXorOp: result.AssignInt(a ^ b); break;
    case Operation::BitwiseAndOp: result.AssignInt(a & b); break;
    case Operation::LeftShiftOp: result.AssignInt(ShiftLeft(a, b)); break;
    case Operation::RightShiftOp: result.AssignInt(ShiftRightArithmetic(a, b)); break;
    default: result.AssignInt(ShiftRightLogical(a, b)); break;
  }
  return 3;
}

// An absent second operand (valid2 false) selects the form a ?: c, which replaces only an
// undefined a. The mask names the one operand that supplied the result.
int Conditional(const Value& v1, const Value& v2, const Value& v3, bool valid2, Value& result) {
  if (v1.GetType() == Value::UndefinedValue) {
    if (valid2) {
      result.AssignUndefined();
      return 1;
    }
    result.AssignFrom(v3);
    return 4;
  }
  if (!valid2) {
    // The first operand is returned without a truth test: false ?: c is false, and error ?: c
    // stays error.
    result.AssignFrom(v1);
    return 1;
  }
  bool truth;
  if (!v1.TruthOf(truth)) {
    result.AssignError();
    return 1;
  }
  if (truth) {
    result.AssignFrom(v2);
    return 2;
  }
  result.AssignFrom(v3);
  return 4;
}

// Handles record[name] and list[index]; any other pairing is an error. The mask is 2 when the name
// or index itself fails to give a value and 3 otherwise.
int Subscript(const Value& v1, const Value& v2, Value& result, EvalContext* context) {
  Jovalin* record = nullptr;
  const std::string* name = v2.StringPtr();
  if (v1.IsRecordValue(record) && name != nullptr) {
    // A missing attribute gives error here, not undefined.
    if (record->LookupExpr(*name) == nullptr) {
      result.AssignError();
      return 2;
    }
    // Stepping into the attribute spends one unit of the budget, and the
    // fresh context carries what is left, so a record that subscripts itself
    // runs out of budget instead of stack.
    const int budget = context != nullptr ? context->depthBudget : EvalContext::kInitialDepthBudget;
    if (!EvalContext::CanStepIn(budget)) {
      result.AssignError();
      return 3;
    }
    if (!ComputeAttrWithBudget(*record, *name, result, budget - 1,
                               context != nullptr ? context->referenceSteps : nullptr)) {
      result.AssignError();
      return 2;
    }
    DetachFrom(v1, result);  // v1 may be all that keeps the record alive
    return 3;
  }
  ExprList* list = nullptr;
  int64_t index;
  if (v1.IsListValue(list) && v2.IsIntegerValue(index)) {
    // Indexes start at 0 and do not count from the end: a list of 3 accepts 0 to 2. The negative
    // test also makes the later cast to size_t lossless.
    if (index < 0 || index >= static_cast<int64_t>(list->size())) {
      result.AssignError();
      return 2;
    }
    // Declared outside the if below because context may point to it until the element has been
    // computed. Without a caller's context the element is evaluated in the list's own scope.
    EvalContext own;
    if (context == nullptr) {
      own.BindScope(list->ScopeRecord());
      context = &own;
    }
    // A failing element becomes the error value but keeps mask 3, since the index itself was in
    // range.
    if (!ComputeListElement(list->at(static_cast<size_t>(index)), *context, result)) {
      result.AssignError();
    }
    DetachFrom(v1, result);  // v1 may be all that keeps the list alive
    return 3;
  }
  result.AssignError();
  return 3;
}

}  // namespace

// Settles the kinds that just pass a value on, then error and undefined for strict kinds, then
// dispatches by ranges of kind numbers. The valid flags mark operands that exist, so the
// placeholder of an absent one cannot decide the result.
int Operation::ApplyOperator(int kind, Value& v1, Value& v2, Value& v3, bool valid1, bool valid2,
                             bool valid3, Value& result, EvalContext* context) {
  if (kind == NoOp || kind == ParenthesesOp) {
    result.AssignFrom(v1);
    return 1;
  }
  if (kind == UnaryPlusOp) {
    const int t = v1.GetType();
    if (t == Value::IntegerValue || t == Value::RealValue || t == Value::RelativeTimeValue ||
        t == Value::ErrorValue || t == Value::UndefinedValue) {
      result.AssignFrom(v1);
    } else {
      result.AssignError();
    }
    return 1;
  }
  // All error tests come before the first undefined test, so undefined + error is error with mask
  // 2, not undefined with mask 1.
  if (IsStrictOperator(kind)) {
    if (v1.GetType() == Value::ErrorValue) {
      result.AssignError();
      return 1;
    }
    if (valid2 && v2.GetType() == Value::ErrorValue) {
      result.AssignError();
      return 2;
    }
    if (valid3 && v3.GetType() == Value::ErrorValue) {
      result.AssignError();
      return 4;
    }
    if (valid1 && v1.GetType() == Value::UndefinedValue) {
      result.AssignUndefined();
      return 1;
    }
    if (valid2 && v2.GetType() == Value::UndefinedValue) {
      result.AssignUndefined();
      return 2;
    }
    if (valid3 && v3.GetType() == Value::UndefinedValue) {
      result.AssignUndefined();
      return 4;
    }
  }
  // These range tests depend on the numeric order of OpKind. UnaryPlusOp (9) lies between the
  // first two ranges and has been dealt with above.
  if (kind >= LessThanOp && kind <= IsntOp) return ComparisonOp(kind, v1, v2, result);
  if (kind >= UnaryMinusOp && kind <= ModulusOp) return ArithmeticOp(kind, v1, v2, result);
  if (kind >= LogicalNotOp && kind <= LogicalAndOp) return LogicalOp(kind, v1, v2, result);
  if (kind >= BitwiseNotOp && kind <= UnsignedRightShiftOp) {
    return BitwiseOp(kind, v1, v2, result);
  }
  if (kind == TernaryOp) return Conditional(v1, v2, v3, valid2, result);
  if (kind == SubscriptOp) return Subscript(v1, v2, result, context);
  // Every kind in OpKind has returned by now, so only a number outside the enum gets here. A new
  // kind needs its own branch above.
  JOVALIN_FAILURE("Should not get here");
}

void Operation::ApplyToValues(int kind, Value& v1, Value& v2, Value& result) {
  Value v3;
  // Marks the third operand absent and gives no context, so a subscript applied this way starts
  // with the initial depth budget.
  ApplyOperator(kind, v1, v2, v3, true, true, false, result, nullptr);
}

void Operation::ApplyToValues(int kind, Value& v1, Value& v2, Value& v3, Value& result) {
  // All three operands count as present, so a conditional is always treated as a ? b : c and never
  // as a ?: c.
  ApplyOperator(kind, v1, v2, v3, true, true, true, result, nullptr);
}

}  // namespace jovalin
