// What each operator computes from operand values, for every combination the
// language treats specially: propagation of error and undefined, numeric
// promotion, integer edge cases, reals, times, strings, logic, bit shifts and
// the conditional. Subscripts need records and lists and are tested below the
// table.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "tree_builders.h"
#include "value_cases.h"

namespace quarlo_test {
namespace {

using jovalin::Jovalin;
using jovalin::Value;
using K = Operation::OpKind;

// Negating kMin does not fit in int64_t, so the rows for -kMin, kMin * -1 and kMin / -1 expect
// kMin again, and kMin % -1 expects 0.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Negated, it is the expected result of -1.0 / 0; as a number of seconds it is the expected result
// of a relative time divided by zero. The row for 1.0 / 0 expects an error instead.
const double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so the row that expects 0.0 / 0 to be NaN passes only if Matches
// accepts two NaNs as the same value; a plain == on the doubles would fail it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// How many operands the case gives: unary, binary, three-operand conditional,
// or the two-operand conditional a ? : c (second operand absent).
enum Arity { Unary, Binary, Ternary, Elvis };

// The rows are written as aggregates, so the order of these fields is the order of the columns. A
// field added anywhere but at the end shifts the values of the existing rows.
struct OperatorCase {
  // It becomes the last part of the gtest name of the row, so it must be unique in the table and
  // hold nothing but letters, digits and underscores.
  const char* name;
  K kind;
  // Decides which operands are announced as present. It does not stop the values of the others
  // from being assigned.
  Arity arity;
  // An operand that the arity leaves out is written U() in the table. In the Elvis form the
  // replacement stands in c, not b: undefined ?: 7 is written U(), U(), I(7).
  Val a, b, c;
  Val expected;
  // It comes last and has a default, so strict rows leave it out and lenient rows end with an
  // extra true.
  bool lenient = false;
};

// gtest prints a parameter through this operator when a row fails. Without it the message would
// show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const OperatorCase& c) { return os << c.name; }

class OperatorTable : public ::testing::TestWithParam<OperatorCase> {
 protected:
  // The mode is set by a static call and would outlast the test. Later tests such as the subscript
  // ones do not set it themselves, so a lenient row must not leave it on. TearDown also runs after
  // a failed check.
  void TearDown() override { Jovalin::SetLenientSemantics(false); }
};

// Applies the operator straight to operand values, with no expression tree and no evaluation of
// attributes, so a failing row points at the operator itself.
TEST_P(OperatorTable, Computes) {
  const OperatorCase& c = GetParam();
  // Must come before ApplyOperator, because the mode changes the result: 1 || false is an error in
  // strict mode and true in lenient mode.
  Jovalin::SetLenientSemantics(c.lenient);
  Value v1, v2, v3, result;
  Assign(v1, c.a);
  Assign(v2, c.b);
  Assign(v3, c.c);
  // The flags tell an absent operand from one that is present and undefined. With the first
  // operand marked present, a ? b : c passes true, true, true and a ?: c passes true, false, true.
  const bool valid2 = c.arity == Binary || c.arity == Ternary;
  const bool valid3 = c.arity == Ternary || c.arity == Elvis;
  const int mask =
      Operation::ApplyOperator(c.kind, v1, v2, v3, true, valid2, valid3, result, nullptr);
  EXPECT_TRUE(Matches(result, c.expected))
      << "got " << Describe(result) << ", expected " << Describe(c.expected);
  // The mask says which operands decided the result. It must name at least one of them even when
  // the result is error or undefined; the exact bits are checked in OperatorMask below.
  EXPECT_NE(mask, 0);
}

// Left shift counts work modulo 64: 65 acts as 1, -63 also as 1, and -1 as 63, which sets the sign
// bit and gives kMin. A logical shift of -8 by 1 is (2^64 - 8) / 2 = 2^63 - 4, written kMax - 3.
// Relative seconds lose their fraction before they are added to an absolute time: 1000 + -2.9 is
// 1000 - 2 = 998, and 1000 - 10.5 is 1000 - 10 = 990. The lhs offset survives, but the difference
// of two absolute times has none.
const OperatorCase kCases[] = {
    // Integer arithmetic: truncating division, remainder with the dividend's
    // sign, division by zero, and the wrapping edges.
    {"IntDivide", K::DivisionOp, Binary, I(7), I(2), U(), I(3)},
    {"IntDivideNegative", K::DivisionOp, Binary, I(-7), I(2), U(), I(-3)},
    {"IntModNegativeDividend", K::ModulusOp, Binary, I(-7), I(2), U(), I(-1)},
    {"IntModNegativeDivisor", K::ModulusOp, Binary, I(7), I(-2), U(), I(1)},
    {"IntDivideByZero", K::DivisionOp, Binary, I(7), I(0), U(), E()},
    {"IntModByZero", K::ModulusOp, Binary, I(7), I(0), U(), E()},
    {"MinDividedByMinusOne", K::DivisionOp, Binary, I(kMin), I(-1), U(), I(kMin)},
    {"MinModMinusOne", K::ModulusOp, Binary, I(kMin), I(-1), U(), I(0)},
    {"AddWraps", K::AdditionOp, Binary, I(kMax), I(1), U(), I(kMin)},
    {"SubtractWraps", K::SubtractionOp, Binary, I(kMin), I(1), U(), I(kMax)},
    {"MultiplyWraps", K::MultiplicationOp, Binary, I(kMin), I(-1), U(), I(kMin)},
    {"NegateMinStaysMin", K::UnaryMinusOp, Unary, I(kMin), U(), U(), I(kMin)},
    // Reals.
    {"RealMod", K::ModulusOp, Binary, R(7.0), I(2), U(), E()},
    {"RealDivideByZero", K::DivisionOp, Binary, R(1.0), I(0), U(), E()},
    {"NegativeRealDivideByZero", K::DivisionOp, Binary, R(-1.0), I(0), U(), R(-kInf)},
    {"ZeroDividedByZeroIsNaN", K::DivisionOp, Binary, R(0.0), I(0), U(), R(kNaN)},
    {"IntPlusReal", K::AdditionOp, Binary, I(1), R(2.5), U(), R(3.5)},
    {"TruePlusTrue", K::AdditionOp, Binary, B(true), B(true), U(), I(2)},
    {"OverflowToInfinity", K::MultiplicationOp, Binary, R(1e308), R(10), U(), E()},
    // Unary operators.
    {"MinusTrue", K::UnaryMinusOp, Unary, B(true), U(), U(), B(false)},
    {"MinusReal", K::UnaryMinusOp, Unary, R(2.5), U(), U(), R(-2.5)},
    {"MinusRelTime", K::UnaryMinusOp, Unary, Rel(3), U(), U(), Rel(-3)},
    {"MinusAbsTime", K::UnaryMinusOp, Unary, Abs(5, 0), U(), U(), E()},
    {"MinusString", K::UnaryMinusOp, Unary, S("a"), U(), U(), E()},
    {"PlusTrue", K::UnaryPlusOp, Unary, B(true), U(), U(), E()},
    {"PlusUndefined", K::UnaryPlusOp, Unary, U(), U(), U(), U()},
    {"PlusInt", K::UnaryPlusOp, Unary, I(4), U(), U(), I(4)},
    // Error and undefined propagation through strict operators.
    {"LessThanUndefined", K::LessThanOp, Binary, I(3), U(), U(), U()},
    {"UndefinedLessThanError", K::LessThanOp, Binary, U(), E(), U(), E()},
    {"UndefinedEqualsUndefined", K::EqualOp, Binary, U(), U(), U(), U()},
    {"UndefinedPlusError", K::AdditionOp, Binary, U(), E(), U(), E()},
    {"ErrorTimesUndefined", K::MultiplicationOp, Binary, E(), U(), U(), E()},
    // Identity against equality.
    {"UndefinedIsUndefined", K::IsOp, Binary, U(), U(), U(), B(true)},
    {"ErrorIsError", K::IsOp, Binary, E(), E(), U(), B(true)},
    {"ErrorIsntUndefined", K::IsntOp, Binary, E(), U(), U(), B(true)},
    {"TrueEqualsOne", K::EqualOp, Binary, B(true), I(1), U(), B(true)},
    {"TrueIsOne", K::IsOp, Binary, B(true), I(1), U(), B(false)},
    {"OneEqualsOnePointZero", K::EqualOp, Binary, I(1), R(1.0), U(), B(true)},
    {"OneIsOnePointZero", K::IsOp, Binary, I(1), R(1.0), U(), B(false)},
    {"FalseLessThanTrueAsIntegers", K::LessThanOp, Binary, B(false), B(true), U(), B(true)},
    {"NaNEqualsNaN", K::EqualOp, Binary, R(kNaN), R(kNaN), U(), B(false)},
    {"NaNNotEqualsNaN", K::NotEqualOp, Binary, R(kNaN), R(kNaN), U(), B(true)},
    {"NaNLessThanOne", K::LessThanOp, Binary, R(kNaN), R(1), U(), B(false)},
    {"ZeroIsMinusZero", K::IsOp, Binary, R(0.0), R(-0.0), U(), B(true)},
    // Strings: equality ignores case, identity does not.
    {"StringsEqualIgnoringCase", K::EqualOp, Binary, S("abc"), S("ABC"), U(), B(true)},
    {"StringsNotIdentical", K::IsOp, Binary, S("abc"), S("ABC"), U(), B(false)},
    {"StringsNotLessIgnoringCase", K::LessThanOp, Binary, S("abc"), S("ABC"), U(), B(false)},
    {"StringsNotUnequal", K::NotEqualOp, Binary, S("abc"), S("ABC"), U(), B(false)},
    {"StringOrder", K::LessThanOp, Binary, S("Abc"), S("abd"), U(), B(true)},
    {"StringIsntOtherCase", K::IsntOp, Binary, S("abc"), S("ABC"), U(), B(true)},
    {"StringEqualsNumber", K::EqualOp, Binary, S("1"), I(1), U(), E()},
    {"StringPlusString", K::AdditionOp, Binary, S("a"), S("b"), U(), E()},
    // Times.
    {"RelTimeLessThanInt", K::LessThanOp, Binary, Rel(10), I(11), U(), E()},
    {"RelTimeIsRelTime", K::IsOp, Binary, Rel(10), Rel(10), U(), B(true)},
    {"AbsTimesEqualBySeconds", K::EqualOp, Binary, Abs(100, 0), Abs(100, 3600), U(), B(true)},
    {"AbsTimesNotIdenticalByOffset", K::IsOp, Binary, Abs(100, 0), Abs(100, 3600), U(), B(false)},
    {"AbsTimeLessThanAbsTime", K::LessThanOp, Binary, Abs(99, 7200), Abs(100, 0), U(), B(true)},
    {"AbsTimeEqualsInt", K::EqualOp, Binary, Abs(100, 0), I(100), U(), E()},
    {"AbsPlusRelTruncates", K::AdditionOp, Binary, Abs(1000, 3600), Rel(2.9), U(), Abs(1002, 3600)},
    {"RelPlusAbs", K::AdditionOp, Binary, Rel(-2.9), Abs(1000, -60), U(), Abs(998, -60)},
    {"AbsMinusAbs", K::SubtractionOp, Binary, Abs(1000, 3600), Abs(400, 0), U(), Rel(600)},
    {"AbsMinusRel", K::SubtractionOp, Binary, Abs(1000, 60), Rel(10.5), U(), Abs(990, 60)},
    {"RelPlusRel", K::AdditionOp, Binary, Rel(1.5), Rel(2), U(), Rel(3.5)},
    {"RelTimesInt", K::MultiplicationOp, Binary, Rel(1.5), I(4), U(), Rel(6)},
    {"RealTimesRel", K::MultiplicationOp, Binary, R(0.5), Rel(8), U(), Rel(4)},
    {"RelDividedByZero", K::DivisionOp, Binary, Rel(6), I(0), U(), Rel(kInf)},
    {"AbsPlusAbs", K::AdditionOp, Binary, Abs(1, 0), Abs(2, 0), U(), E()},
    {"IntDividedByRel", K::DivisionOp, Binary, I(6), Rel(2), U(), E()},
    {"AbsPlusRelPast32Bits", K::AdditionOp, Binary, Abs(0, 0), Rel(1e12), U(),
     Abs(1000000000000, 0)},
    {"AbsPlusHugeRelSaturates", K::AdditionOp, Binary, Abs(0, 0), Rel(1e300), U(),
     Abs(std::numeric_limits<int64_t>::max(), 0)},
    {"AbsPlusNaNRelIsUnmoved", K::AdditionOp, Binary, Abs(50, 0), Rel(kNaN), U(), Abs(50, 0)},
    // Bitwise operators and shifts.
    {"ComplementZero", K::BitwiseNotOp, Unary, I(0), U(), U(), I(-1)},
    {"ComplementBool", K::BitwiseNotOp, Unary, B(true), U(), U(), E()},
    {"BitAnd", K::BitwiseAndOp, Binary, I(12), I(10), U(), I(8)},
    {"BitOr", K::BitwiseOrOp, Binary, I(12), I(10), U(), I(14)},
    {"BitXor", K::BitwiseXorOp, Binary, I(12), I(10), U(), I(6)},
    {"BitAndBool", K::BitwiseAndOp, Binary, B(true), I(1), U(), E()},
    {"ShiftLeft64", K::LeftShiftOp, Binary, I(1), I(64), U(), I(1)},
    {"ShiftLeft65", K::LeftShiftOp, Binary, I(1), I(65), U(), I(2)},
    {"ShiftLeftMinusOne", K::LeftShiftOp, Binary, I(1), I(-1), U(), I(kMin)},
    {"ShiftLeftMinus63", K::LeftShiftOp, Binary, I(1), I(-63), U(), I(2)},
    {"ShiftLeftMinCount", K::LeftShiftOp, Binary, I(1), I(kMin), U(), I(1)},
    {"ShiftRightNegative", K::RightShiftOp, Binary, I(-8), I(1), U(), I(-4)},
    {"ShiftRightNegative100", K::RightShiftOp, Binary, I(-8), I(100), U(), I(-1)},
    {"ShiftRightNegativeByNegative", K::RightShiftOp, Binary, I(-8), I(-3), U(), I(-8)},
    {"ShiftRight65", K::RightShiftOp, Binary, I(8), I(65), U(), I(4)},
    {"ShiftRightByNegative", K::RightShiftOp, Binary, I(8), I(-62), U(), I(2)},
    {"LogicalShiftZero", K::UnsignedRightShiftOp, Binary, I(-8), I(0), U(), I(-8)},
    {"LogicalShiftOne", K::UnsignedRightShiftOp, Binary, I(-8), I(1), U(), I(kMax - 3)},
    {"LogicalShift64", K::UnsignedRightShiftOp, Binary, I(-8), I(64), U(), I(0)},
    {"LogicalShift65", K::UnsignedRightShiftOp, Binary, I(-8), I(65), U(), I(kMax - 3)},
    {"LogicalShiftByNegative", K::UnsignedRightShiftOp, Binary, I(-1), I(-1), U(), I(1)},
    {"LogicalShiftByMinCount", K::UnsignedRightShiftOp, Binary, I(-1), I(kMin), U(), I(0)},
    // The logic truth tables over true, false, undefined and error.
    {"TrueOrError", K::LogicalOrOp, Binary, B(true), E(), U(), B(true)},
    {"FalseOrUndefined", K::LogicalOrOp, Binary, B(false), U(), U(), U()},
    {"FalseOrError", K::LogicalOrOp, Binary, B(false), E(), U(), E()},
    {"UndefinedOrTrue", K::LogicalOrOp, Binary, U(), B(true), U(), B(true)},
    {"UndefinedOrFalse", K::LogicalOrOp, Binary, U(), B(false), U(), U()},
    {"UndefinedOrUndefined", K::LogicalOrOp, Binary, U(), U(), U(), U()},
    {"UndefinedOrError", K::LogicalOrOp, Binary, U(), E(), U(), E()},
    {"ErrorOrTrue", K::LogicalOrOp, Binary, E(), B(true), U(), E()},
    {"TrueOrString", K::LogicalOrOp, Binary, B(true), S("x"), U(), E()},
    {"TrueAndUndefined", K::LogicalAndOp, Binary, B(true), U(), U(), U()},
    {"TrueAndError", K::LogicalAndOp, Binary, B(true), E(), U(), E()},
    {"FalseAndError", K::LogicalAndOp, Binary, B(false), E(), U(), B(false)},
    {"UndefinedAndTrue", K::LogicalAndOp, Binary, U(), B(true), U(), U()},
    {"UndefinedAndFalse", K::LogicalAndOp, Binary, U(), B(false), U(), B(false)},
    {"UndefinedAndUndefined", K::LogicalAndOp, Binary, U(), U(), U(), U()},
    {"UndefinedAndError", K::LogicalAndOp, Binary, U(), E(), U(), E()},
    {"ErrorAndFalse", K::LogicalAndOp, Binary, E(), B(false), U(), E()},
    {"NotTrue", K::LogicalNotOp, Unary, B(true), U(), U(), B(false)},
    {"NotUndefined", K::LogicalNotOp, Unary, U(), U(), U(), U()},
    {"NotError", K::LogicalNotOp, Unary, E(), U(), U(), E()},
    {"StrictOneOrFalse", K::LogicalOrOp, Binary, I(1), B(false), U(), E()},
    {"StrictNotOne", K::LogicalNotOp, Unary, I(1), U(), U(), E()},
    {"LenientOneOrFalse", K::LogicalOrOp, Binary, I(1), B(false), U(), B(true), true},
    {"LenientNotZero", K::LogicalNotOp, Unary, I(0), U(), U(), B(true), true},
    {"LenientNaNAndTrue", K::LogicalAndOp, Binary, R(kNaN), B(true), U(), B(true), true},
    {"LenientStringOrTrue", K::LogicalOrOp, Binary, S("x"), B(true), U(), E(), true},
    // The conditional, three- and two-operand forms.
    {"TrueChoosesSecond", K::TernaryOp, Ternary, B(true), I(1), I(2), I(1)},
    {"FalseChoosesThird", K::TernaryOp, Ternary, B(false), I(1), I(2), I(2)},
    {"UndefinedConditionIsUndefined", K::TernaryOp, Ternary, U(), I(1), I(2), U()},
    {"ErrorConditionIsError", K::TernaryOp, Ternary, E(), I(1), I(2), E()},
    {"StrictZeroCondition", K::TernaryOp, Ternary, I(0), I(1), I(2), E()},
    {"LenientZeroCondition", K::TernaryOp, Ternary, I(0), I(1), I(2), I(2), true},
    {"ElvisKeepsDefined", K::TernaryOp, Elvis, I(5), U(), I(7), I(5)},
    {"ElvisReplacesUndefined", K::TernaryOp, Elvis, U(), U(), I(7), I(7)},
    {"ElvisKeepsError", K::TernaryOp, Elvis, E(), U(), I(7), E()},
};

// The generator turns a row into a test of its own, named like
// EveryEdge/OperatorTable.Computes/IntDivide, so one row can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(EveryEdge, OperatorTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which operand decided the result, as the significant-expression builder
// reads it.
TEST(OperatorMask, NamesTheDecidingOperand) {
  // Holds binary cases alone; the loop below marks the third operand as absent for each of them.
  struct MaskCase {
    K kind;
    Val a, b;
    // Bit 1 stands for the left operand and bit 2 for the right one, so 3 means that both were
    // needed. undefined && true gives 3 because the left side settles nothing: a false on the
    // right would have made the result false.
    int mask;
  } cases[] = {
      {K::AdditionOp, U(), E(), 2},        // error beats undefined
      {K::LessThanOp, I(3), U(), 2},       // the undefined right side decides
      {K::AdditionOp, E(), I(1), 1},       //
      {K::AdditionOp, I(1), I(2), 3},      //
      {K::LogicalOrOp, B(true), U(), 1},   // true || anything logical
      {K::LogicalAndOp, U(), B(true), 3},  //
  };
  for (const MaskCase& c : cases) {
    // Fresh values for each case, so no result or operand carries over from the one before. v3 is
    // never assigned, which is fine because it is passed as absent.
    Value v1, v2, v3, result;
    Assign(v1, c.a);
    Assign(v2, c.b);
    EXPECT_EQ(Operation::ApplyOperator(c.kind, v1, v2, v3, true, true, false, result, nullptr),
              c.mask)
        << "kind " << c.kind << " " << Describe(c.a) << ", " << Describe(c.b);
  }
}

TEST(OperatorStrictness, OnlyIsIsntOrAndConditionalDecideForThemselves) {
  // The kinds are walked as plain integers. The upper bound is a literal, so an operator numbered
  // above 28 is not checked until the bound is raised.
  for (int kind = 0; kind <= 28; ++kind) {
    // These operators can turn an undefined or error operand into an ordinary value: undefined is
    // undefined gives true, true || error gives true, false && error gives false, and undefined ?:
    // 7 gives 7. Any other kind in the range must report itself strict, subscripts included.
    const bool lazy = kind == K::IsOp || kind == K::IsntOp || kind == K::LogicalOrOp ||
                      kind == K::LogicalAndOp || kind == K::TernaryOp;
    EXPECT_EQ(Operation::IsStrictOperator(kind), !lazy) << kind;
  }
}

// A function of its own because the commas in the declaration would split the arguments of the
// EXPECT_EXIT macro if the body were written there.
void ApplyImpossibleKind() {
  Value v1, v2, v3, result;
  // Both operands are plain integers, so neither an error nor an undefined operand can account for
  // the outcome; the kind alone must.
  v1.AssignInt(1);
  v2.AssignInt(1);
  // 99 lies well outside the range of kinds walked in the strictness test.
  Operation::ApplyOperator(99, v1, v2, v3, true, true, false, result, nullptr);
}

// The call runs in a child process, whose error output is matched against the pattern. The child
// must exit normally with code 1; ending by a signal, as abort does, would fail the test. gtest
// runs suites whose names end in DeathTest before the others.
TEST(OperatorDeathTest, AnImpossibleKindEndsTheProgram) {
  EXPECT_EXIT(ApplyImpossibleKind(), ::testing::ExitedWithCode(1),
              "Jovalin Failure in .*\n.*Should not get here");
}

// Subscripts select from lists by position and from records by name.
class Subscript : public ::testing::Test {
 protected:
  // Builds container[index] and evaluates it outside any record, so the operands must not refer to
  // attributes. The tree is destroyed before the caller sees the value; the test below uses this
  // helper for integer and error results.
  Value Index(ExprTree* container, ExprTree* index) {
    std::unique_ptr<ExprTree> tree(Op(K::SubscriptOp, container, index));
    Value value;
    // A bad subscript is not a failed evaluation: the call still returns true and the value is an
    // error.
    EXPECT_TRUE(tree->ComputeStandalone(value));
    return value;
  }
};

// Positions start at 0, so 1 selects 20 from {10, 20, 30}. Position 2 of a two-element list is
// just past the end, -1 does not count from the back, and the string "0" is not converted to a
// number; all three give an error. An element that is an expression is evaluated, so 1 + 2 comes
// back as 3.
TEST_F(Subscript, ListsByPosition) {
  EXPECT_TRUE(Matches(Index(List({Int(10), Int(20), Int(30)}), Int(1)), I(20)));
  EXPECT_TRUE(Matches(Index(List({Int(10), Int(20)}), Int(2)), E()));
  EXPECT_TRUE(Matches(Index(List({Int(10)}), Int(-1)), E()));
  EXPECT_TRUE(Matches(Index(List({Int(10)}), Str("0")), E()));
  EXPECT_TRUE(Matches(Index(List({Op(K::AdditionOp, Int(1), Int(2))}), Int(0)), I(3)));
}

TEST_F(Subscript, RecordsByNameIgnoringCase) {
  std::unique_ptr<Jovalin> holder(Rec({{"r", Rec({{"a", Int(1)}})}}));
  // Builds a new tree for the name and evaluates it through the holder, because the reference to r
  // can be resolved only inside a record that has r.
  auto at = [&](const char* name) {
    std::unique_ptr<ExprTree> tree(Op(K::SubscriptOp, Ref("r"), Str(name)));
    Value value;
    EXPECT_TRUE(holder->ComputeExpr(tree.get(), value));
    return value;
  };
  EXPECT_TRUE(Matches(at("A"), I(1)));
  EXPECT_TRUE(Matches(at("b"), E()));
  // The operator is also applied directly to values here, since evaluating a tree does not show
  // the mask.
  Value container, index, v3, result;
  // LookupExpr returns a general expression, and the cast is unchecked. It holds because r was
  // built as a record above.
  container.AssignRecord(static_cast<Jovalin*>(holder->LookupExpr("r")));
  index.AssignString("b");
  EXPECT_EQ(Operation::ApplyOperator(K::SubscriptOp, container, index, v3, true, true, false,
                                     result, nullptr),
            2)
      << "a missing name is the index's fault";
}

TEST_F(Subscript, AttributeEvaluatesInItsOwnRecord) {
  // r["b"] evaluates b = a + 1 in r, where a is 10, not in the outer record.
  std::unique_ptr<Jovalin> holder(
      Rec({{"a", Int(1)},
           {"r", Rec({{"a", Int(10)}, {"b", Op(K::AdditionOp, Ref("a"), Int(1))}})},
           {"x", Op(K::SubscriptOp, Ref("r"), Str("b"))}}));
  Value value;
  ASSERT_TRUE(holder->ComputeAttr("x", value));
  // 10 + 1 from the inner a. Evaluating b in the outer record, where a is 1, would give 2.
  EXPECT_TRUE(Matches(value, I(11)));
}

// A subscript of a list or record that only the operand's value keeps alive
// (here the list a projection made) yields a value that outlives the operand,
// and so does a record selected from it, with its enclosing records.
TEST_F(Subscript, ElementsOfTemporaryContainersStayValid) {
  // Three attributes use this expression, and each call builds new nodes so that they do not share
  // a subtree. l.r projects the one record in l to a list that holds its r, and [0] then takes
  // that record.
  auto element = [] { return Op(K::SubscriptOp, Sel(Ref("l"), "r"), Int(0)); };
  std::unique_ptr<Jovalin> holder(
      Rec({{"l", List({Rec({{"r", Rec({{"z", Int(4)}, {"n", Rec({{"w", Ref("z")}})}})},
                            {"s", List({Int(5)})}})})},
           {"element", element()},
           {"z", Sel(element(), "z")},
           {"n", Sel(element(), "n")},
           {"inner", Op(K::SubscriptOp, Sel(Ref("l"), "s"), Int(0))}}));
  Value first = Attr(*holder, "element");
  // A borrowed pointer that nothing here deletes. It is read while the value it came from, first
  // or later nested, is still in scope.
  Jovalin* record = nullptr;
  ASSERT_TRUE(first.IsRecordValue(record));
  EXPECT_TRUE(Matches(Attr(*record, "z"), I(4)));
  EXPECT_TRUE(Matches(Attr(*holder, "z"), I(4)));
  Value nested = Attr(*holder, "n");
  ASSERT_TRUE(nested.IsRecordValue(record));
  EXPECT_TRUE(Matches(Attr(*record, "w"), I(4))) << "w = z still finds z one record out";
  // l.s projects to a list that holds the list {5}, so position 0 is itself a list and not the
  // number 5.
  Value inner = Attr(*holder, "inner");
  jovalin::ExprList* list = nullptr;
  ASSERT_TRUE(inner.IsListValue(list));
  EXPECT_EQ(Text(list), "{ 5 }");
}

// [x = self["x"]]: each round restarts evaluation in a fresh context, which
// carries the budget left, so the recursion ends in error instead of
// overflowing the stack.
TEST_F(Subscript, ARecordSubscriptingItselfRunsOutOfBudget) {
  std::unique_ptr<Jovalin> record(Rec({{"x", Op(K::SubscriptOp, Ref("self"), Str("x"))}}));
  Value value;
  // The return value is not checked; what matters is that evaluation comes back at all and leaves
  // an error.
  record->ComputeAttr("x", value);
  EXPECT_EQ(value.GetType(), Value::ErrorValue);
}

TEST_F(Subscript, ListElementsSpendTheBudget) {
  std::unique_ptr<ExprTree> tree(Op(K::SubscriptOp, List({Int(7)}), Int(0)));
  jovalin::EvalContext context;
  // With no budget left even the literal 7 in the list may not be evaluated, so an element counts
  // against the budget like any other step.
  context.depthBudget = 0;
  Value value;
  // Running out shows up as an error value, while the call itself still succeeds.
  EXPECT_TRUE(tree->Compute(context, value));
  EXPECT_EQ(value.GetType(), Value::ErrorValue);
}

}  // namespace
}  // namespace quarlo_test
