// Operator nodes: construction, copies, identity, short-circuiting, the
// significant sub-expression and partial evaluation with regrouping.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "tree_builders.h"
#include "value_cases.h"

namespace quarlo_test {
namespace operations_test {
namespace {

using jovalin::Jovalin;
using jovalin::Value;
using K = Operation::OpKind;
using Tree = std::unique_ptr<ExprTree>;

// A larger number binds tighter, from 0 for the conditional to 12 for the subscript. Kinds that
// take no part in precedence give -1, parentheses among them.
TEST(OperationNodes, PrecedenceTable) {
  const struct {
    // Held as an int, so that a row can carry a bare number as well as a named kind.
    int kind;
    int precedence;
  } table[] = {{K::NoOp, -1},
               {K::TernaryOp, 0},
               {K::LogicalOrOp, 1},
               {K::LogicalAndOp, 2},
               {K::BitwiseOrOp, 3},
               {K::BitwiseXorOp, 4},
               {K::BitwiseAndOp, 5},
               {K::EqualOp, 6},
               {K::IsntOp, 6},
               {K::LessThanOp, 7},
               {K::GreaterOrEqualOp, 7},
               {K::LeftShiftOp, 8},
               {K::UnsignedRightShiftOp, 8},
               {K::AdditionOp, 9},
               {K::SubtractionOp, 9},
               {K::ModulusOp, 10},
               {K::UnaryMinusOp, 11},
               {K::BitwiseNotOp, 11},
               {K::SubscriptOp, 12},
               {K::ParenthesesOp, -1},
               {29, -1}};
  for (const auto& row : table) {
    EXPECT_EQ(Operation::PrecedenceOf(row.kind), row.precedence) << "kind " << row.kind;
  }
}

TEST(OperationNodes, CreateBuildsTheClassOfTheKind) {
  Tree paren(Op(K::ParenthesesOp, Ref("x")));
  Tree unary(Op(K::LogicalNotOp, Ref("x")));
  // A subscript is an ordinary two-operand node: the list is the first operand and the index the
  // second.
  Tree binary(Op(K::SubscriptOp, Ref("l"), Int(0)));
  // A null middle operand makes the two-operand conditional. It is still a three-operand node,
  // with the fallback in third place.
  Tree elvis(Op(K::TernaryOp, Ref("a"), nullptr, Ref("b")));
  EXPECT_NE(dynamic_cast<jovalin::OperationParens*>(paren.get()), nullptr);
  EXPECT_NE(dynamic_cast<jovalin::Operation1*>(unary.get()), nullptr);
  EXPECT_NE(dynamic_cast<jovalin::Operation2*>(binary.get()), nullptr);
  EXPECT_NE(dynamic_cast<jovalin::Operation3*>(elvis.get()), nullptr);

  EXPECT_EQ(Text(paren.get()), "(x)");
  // The writer puts a space before a unary operator, and the expected texts in these tests include
  // it.
  EXPECT_EQ(Text(unary.get()), " !x");
  EXPECT_EQ(Text(binary.get()), "l[0]");

  Operation::OpKind kind;
  // Decompose lends pointers to operands that elvis still owns, so they are not deleted here.
  ExprTree *a, *b, *c;
  static_cast<Operation*>(elvis.get())->Decompose(kind, a, b, c);
  EXPECT_EQ(kind, K::TernaryOp);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr) << "the two-operand form has no second operand";
  EXPECT_NE(c, nullptr);
}

TEST(OperationNodes, CloneIsDeepAndKeepsAnAbsentOperandAbsent) {
  Tree elvis(Op(K::TernaryOp, Ref("a"), nullptr, Ref("b")));
  Tree copy(elvis->Clone());
  ASSERT_NE(copy, nullptr);
  // The comparison has to accept an operand that is absent on both sides.
  EXPECT_TRUE(copy->IsIdentical(*elvis));
  Operation::OpKind kind;
  ExprTree *a1, *b1, *c1, *a2, *b2, *c2;
  static_cast<Operation*>(elvis.get())->Decompose(kind, a1, b1, c1);
  static_cast<Operation*>(copy.get())->Decompose(kind, a2, b2, c2);
  EXPECT_NE(a1, a2) << "operands are copied, not shared";
  // Clone must test each operand before copying it; here the middle one is null and has to stay
  // null in the copy.
  EXPECT_EQ(b2, nullptr);
}

// Identity is about structure and not about value: 1 + 2, 2 + 1, (1 + 2) and 3 all evaluate to 3,
// yet only the tree of the same shape is identical to the first.
TEST(OperationNodes, IdentityComparesKindAndOperandsInOrder) {
  Tree onePlusTwo(Op(K::AdditionOp, Int(1), Int(2)));
  Tree same(Op(K::AdditionOp, Int(1), Int(2)));
  Tree swapped(Op(K::AdditionOp, Int(2), Int(1)));
  Tree times(Op(K::MultiplicationOp, Int(1), Int(2)));
  Tree parens(Op(K::ParenthesesOp, Op(K::AdditionOp, Int(1), Int(2))));
  EXPECT_TRUE(onePlusTwo->IsIdentical(*same));
  EXPECT_FALSE(onePlusTwo->IsIdentical(*swapped));
  EXPECT_FALSE(onePlusTwo->IsIdentical(*times));
  EXPECT_FALSE(onePlusTwo->IsIdentical(*parens));
  EXPECT_FALSE(onePlusTwo->IsIdentical(*Tree(Int(3))));
}

TEST(OperationNodes, SetScopeReachesEveryOperand) {
  // Declared before the tree, so that the scope pointers the nodes keep stay valid until the tree
  // is gone.
  Jovalin record;
  // The middle operand is itself an operator, so the scope has to be passed on to operator nodes
  // and not only to plain references.
  Tree tree(Op(K::TernaryOp, Ref("a"), Op(K::UnaryMinusOp, Ref("b")), Ref("c")));
  tree->SetScope(&record);
  Operation::OpKind kind;
  ExprTree *a, *b, *c;
  static_cast<Operation*>(tree.get())->Decompose(kind, a, b, c);
  EXPECT_EQ(tree->ScopeRecord(), &record);
  EXPECT_EQ(a->ScopeRecord(), &record);
  EXPECT_EQ(b->ScopeRecord(), &record);
  EXPECT_EQ(c->ScopeRecord(), &record);
}

// Evaluation in a record where x is unbound: short-circuiting decides
// without the right-hand side where the left one settles the result.
class ShortCircuit : public ::testing::Test {
 protected:
  // Takes the tree over and deletes it on return, so each call needs a newly built expression. An
  // error value is not a failure: the evaluation must return true even where the tests expect the
  // value to be error.
  Value Eval(ExprTree* expr) {
    Tree tree(expr);
    Value value;
    EXPECT_TRUE(record.ComputeExpr(tree.get(), value));
    return value;
  }
  // Each test gets a fresh fixture, so the attributes one test inserts are not seen by another.
  Jovalin record;
};

TEST_F(ShortCircuit, DecidesFromTheLeftOperand) {
  EXPECT_TRUE(Matches(Eval(Op(K::LogicalOrOp, Bool(true), Ref("x"))), B(true)));
  // An unbound x is undefined, which settles nothing, so the right operand is consulted and its
  // true decides.
  EXPECT_TRUE(Matches(Eval(Op(K::LogicalOrOp, Ref("x"), Bool(true))), B(true)));
  // The division by zero on the right must not matter, since false on the left already settles the
  // conjunction.
  EXPECT_TRUE(
      Matches(Eval(Op(K::LogicalAndOp, Bool(false), Op(K::DivisionOp, Int(1), Int(0)))), B(false)));
  // The right side is never looked at: a string there would make || error.
  EXPECT_TRUE(Matches(Eval(Op(K::LogicalOrOp, Bool(true), Str("s"))), B(true)));
  // Here true on the left leaves the result open, so the string is looked at, and a string is no
  // truth value.
  EXPECT_TRUE(Matches(Eval(Op(K::LogicalAndOp, Bool(true), Str("s"))), E()));
}

TEST_F(ShortCircuit, ConditionalEvaluatesOnlyTheChosenBranch) {
  record.InsertExpr("c", Int(5));
  // Without a middle operand the condition is tested for being undefined, not for truth. The
  // integer 5 is therefore returned as it stands, and d is not needed.
  EXPECT_TRUE(Matches(Eval(Op(K::TernaryOp, Ref("c"), nullptr, Ref("d"))), I(5)));
  // Inserting under a name already present replaces the old expression, so c changes from 5 to
  // undefined and the fallback 9 is taken.
  record.InsertExpr("c", Undef());
  record.InsertExpr("d", Int(9));
  EXPECT_TRUE(Matches(Eval(Op(K::TernaryOp, Ref("c"), nullptr, Ref("d"))), I(9)));
  record.InsertExpr("c", Int(3));
  // With a middle operand the condition must be a truth value, so the integer 3 gives error and
  // neither branch is chosen.
  EXPECT_TRUE(Matches(Eval(Op(K::TernaryOp, Ref("c"), Ref("a"), Ref("b"))), E()))
      << "an integer has no truth value in strict mode";
  // The branch not taken would fail: loop refers to itself.
  record.InsertExpr("loop", Ref("loop"));
  // Eval also expects the evaluation to succeed, so following the reference to itself could show
  // up as a failed call as well as a wrong value.
  EXPECT_TRUE(Matches(Eval(Op(K::TernaryOp, Bool(true), Int(1), Ref("loop"))), I(1)));
  EXPECT_TRUE(Matches(Eval(Op(K::LogicalOrOp, Bool(true), Ref("loop"))), B(true)));
}

// A failing operand makes the operator's value error and its result false.
TEST(OperationEvaluation, OperandFailurePropagates) {
  Tree tree(Op(K::AdditionOp, Int(1), AbsRef("x")));  // no root record
  Value value;
  // ComputeStandalone evaluates without a surrounding record, so the absolute reference has
  // nowhere to start and fails. This differs from an unbound name, which gives undefined and still
  // succeeds.
  EXPECT_FALSE(tree->ComputeStandalone(value));
  EXPECT_EQ(value.GetType(), Value::ErrorValue);

  Tree parens(Op(K::ParenthesesOp, AbsRef("x")));
  // Parentheses pass on the failure of their operand, just as the addition does.
  EXPECT_FALSE(parens->ComputeStandalone(value));
  EXPECT_EQ(value.GetType(), Value::ErrorValue);
}

// The significant sub-expression keeps what decided the result.
TEST(OperationEvaluation, SignificantTree) {
  Jovalin record;
  record.InsertExpr("x", Int(3));
  record.InsertExpr("t", Bool(true));
  // An operand that settles the result alone is kept alone: nothere makes the sum undefined, t
  // decides the disjunction, and x, an integer, is what makes the conjunction error. Where both
  // operands count, as in x == 3, the whole operator is kept. The is operator compares undefined
  // like any other value, so it keeps both operands too, while a conditional keeps the branch it
  // chose.
  const struct {
    ExprTree* expr;
    const char* value;
    const char* sig;
  } cases[] = {
      {Op(K::AdditionOp, Int(1), Ref("nothere")), "undefined", "nothere"},
      {Op(K::EqualOp, Ref("x"), Int(3)), "true", "x == 3"},
      {Op(K::LogicalOrOp, Ref("t"), Ref("nothere")), "true", "t"},
      {Op(K::LogicalAndOp, Ref("t"), Ref("x")), "error", "x"},
      {Op(K::TernaryOp, Ref("t"), Int(1), Ref("nothere")), "1", "1"},
      {Op(K::IsOp, Ref("nothere"), Ref("x")), "false", "nothere is x"},
      {Op(K::UnaryMinusOp, Ref("x")), "-3", " -x"},
      {Op(K::UnaryMinusOp, Ref("nothere")), "undefined", "nothere"},
  };
  for (const auto& c : cases) {
    Tree tree(c.expr);
    Value value;
    ExprTree* sig = nullptr;
    ASSERT_TRUE(record.ComputeExprWithSig(tree.get(), value, sig)) << Text(tree.get());
    // The significant tree belongs to the caller, who must delete it.
    Tree owned(sig);
    std::string text;
    // Values are compared in printed form, so undefined, error, truth values and numbers fit in
    // one column.
    jovalin::JovalinUnParser().UnparseValue(text, value);
    EXPECT_EQ(text, c.value) << Text(tree.get());
    EXPECT_EQ(Text(sig), c.sig) << Text(tree.get());
  }
}

// Partial evaluation with x, y and z unbound: constants fold, associative
// chains regroup so their constants meet, and anything unresolved stays.
TEST(OperationReduction, RegroupingTable) {
  // Only five is bound here; it shows that a reference that can be resolved folds like a literal.
  Jovalin record;
  record.InsertExpr("five", Int(5));
  // The writer does not show how operands group, so where that matters the
  // expected residual is also given as a tree.
  const struct {
    // Each row's tree is used once: the loop takes it over and deletes it.
    ExprTree* expr;
    // Constants gathered from a chain are written first, so x + 1 + 2 becomes 3 + x, and y ||
    // false becomes false || y. Parentheses keep their inner sum whole, but the outer constant
    // still moves to the front, giving 2 + (1 + x).
    const char* residual;  // null: reduces to the value
    // Used when nothing is left unresolved. An error counts as such a value: 3 ? x : y reduces to
    // error although x and y are unbound, and y || true reduces to true whatever y is.
    const char* value;
    // For (x + 1) + (y + 2) the constants meet as 3 and the rest forms its own sum, so the tree is
    // 3 + (x + y).
    ExprTree* shape = nullptr;
  } cases[] = {
      // 1 + x + 2 as the parser builds it: (1 + x) + 2.
      {Op(K::AdditionOp, Op(K::AdditionOp, Int(1), Ref("x")), Int(2)), "3 + x", nullptr},
      {Op(K::AdditionOp, Op(K::AdditionOp, Ref("x"), Int(1)), Int(2)), "3 + x", nullptr},
      {Op(K::AdditionOp, Int(1), Op(K::AdditionOp, Int(2), Ref("x"))), "3 + x", nullptr},
      // Written parentheses stop the regrouping.
      {Op(K::AdditionOp, Op(K::ParenthesesOp, Op(K::AdditionOp, Int(1), Ref("x"))), Int(2)),
       "2 + (1 + x)", nullptr},
      // Subtraction is not regrouped.
      {Op(K::SubtractionOp, Op(K::SubtractionOp, Ref("x"), Int(1)), Int(2)), "x - 1 - 2", nullptr},
      {Op(K::MultiplicationOp, Int(2), Int(3)), nullptr, "6"},
      {Op(K::AdditionOp, Ref("five"), Int(1)), nullptr, "6"},
      {Op(K::ParenthesesOp, Ref("x")), "(x)", nullptr},
      {Op(K::TernaryOp, Ref("x"), Int(1), Int(2)), "x ? 1 : 2", nullptr},
      {Op(K::TernaryOp, Bool(false), Ref("x"), Ref("y")), "y", nullptr},
      {Op(K::TernaryOp, Int(3), Ref("x"), Ref("y")), nullptr, "error"},
      {Op(K::TernaryOp, Int(4), nullptr, Ref("y")), nullptr, "4"},
      {Op(K::UnaryMinusOp, Op(K::AdditionOp, Int(1), Int(2))), nullptr, "-3"},
      {Op(K::UnaryMinusOp, Ref("x")), " -x", nullptr},
      {Op(K::LessThanOp, Ref("x"), Op(K::AdditionOp, Int(1), Int(1))), "x < 2", nullptr},
      {Op(K::SubscriptOp, Ref("x"), Op(K::AdditionOp, Int(1), Int(1))), "x[2]", nullptr},
      {Op(K::LogicalAndOp, Bool(true), Ref("y")), "y", nullptr},
      {Op(K::LogicalAndOp, Bool(false), Ref("y")), nullptr, "false"},
      // true && 1 + y keeps the whole sum, on either side.
      {Op(K::LogicalAndOp, Bool(true), Op(K::AdditionOp, Int(1), Ref("y"))), "1 + y", nullptr},
      {Op(K::LogicalAndOp, Op(K::AdditionOp, Ref("y"), Int(1)), Bool(true)), "1 + y", nullptr},
      {Op(K::LogicalOrOp, Ref("y"), Bool(true)), nullptr, "true"},
      {Op(K::LogicalOrOp, Ref("y"), Bool(false)), "false || y", nullptr},
      {Op(K::AdditionOp, Ref("x"), Ref("y")), "x + y", nullptr},
      {Op(K::AdditionOp, Op(K::AdditionOp, Ref("x"), Int(1)), Op(K::AdditionOp, Ref("y"), Int(2))),
       "3 + x + y", nullptr, Op(K::AdditionOp, Int(3), Op(K::AdditionOp, Ref("x"), Ref("y")))},
      // Different operators do not mix: the product keeps its own constant.
      {Op(K::AdditionOp, Op(K::MultiplicationOp, Int(2), Ref("x")), Int(1)), "2 * x + 1", nullptr},
      // a + 1 + b * 2 * c: the sum's constant and the product's stay apart.
      {Op(K::AdditionOp, Op(K::AdditionOp, Ref("a"), Int(1)),
          Op(K::MultiplicationOp, Op(K::MultiplicationOp, Ref("b"), Int(2)), Ref("c"))),
       "1 + a + 2 * b * c", nullptr,
       Op(K::AdditionOp, Int(1),
          Op(K::AdditionOp, Ref("a"),
             Op(K::MultiplicationOp, Int(2), Op(K::MultiplicationOp, Ref("b"), Ref("c")))))},
  };
  for (const auto& c : cases) {
    Tree tree(c.expr);
    Value value;
    ExprTree* residual = nullptr;
    // The call returns true both for a residual and for a final value; which one it is shows in
    // whether residual is null.
    ASSERT_TRUE(record.ReduceExpr(tree.get(), value, residual)) << Text(tree.get());
    Tree owned(residual);
    if (c.residual != nullptr) {
      // ASSERT stops the test here, because the lines below use the residual.
      ASSERT_NE(residual, nullptr) << Text(tree.get());
      EXPECT_EQ(Text(residual), c.residual) << Text(tree.get());
      Tree shape(c.shape);
      if (shape) {
        // The text 3 + x + y would be the same for (3 + x) + y, so only the comparison of trees
        // shows how the operands are grouped.
        EXPECT_TRUE(residual->IsIdentical(*shape)) << Text(tree.get());
      }
    } else {
      EXPECT_EQ(residual, nullptr) << Text(tree.get()) << " left " << Text(residual);
      std::string text;
      jovalin::JovalinUnParser().UnparseValue(text, value);
      EXPECT_EQ(text, c.value) << Text(tree.get());
    }
  }
}

// The residual of a reduction evaluates to what the original evaluates to.
TEST(OperationReduction, ResidualKeepsTheMeaning) {
  Jovalin record;
  record.InsertExpr("x", Ref("later"));
  record.InsertExpr("later", Int(10));
  // The tree is (a + 1) + ((b * 2) * c), which has a constant in the sum and another in the
  // product.
  Tree tree(Op(K::AdditionOp, Op(K::AdditionOp, Ref("a"), Int(1)),
               Op(K::MultiplicationOp, Op(K::MultiplicationOp, Ref("b"), Int(2)), Ref("c"))));
  Jovalin unbound;
  Value value;
  ExprTree* residual = nullptr;
  // Reduced in a record that binds none of a, b and c, so all three survive in the residual and
  // only the grouping changes.
  ASSERT_TRUE(unbound.ReduceExpr(tree.get(), value, residual));
  Tree owned(residual);
  record.InsertExpr("a", Int(3));
  record.InsertExpr("b", Int(4));
  record.InsertExpr("c", Int(5));
  Value original, reduced;
  ASSERT_TRUE(record.ComputeExpr(tree.get(), original));
  // The residual is evaluated in another record than the one it was reduced in, so its references
  // must be looked up afresh.
  ASSERT_TRUE(record.ComputeExpr(residual, reduced));
  // With a = 3, b = 4 and c = 5 the original is (3 + 1) + (4 * 2) * 5 = 44. The regrouped form is
  // 1 + (3 + 2 * (4 * 5)), which is 44 as well.
  EXPECT_TRUE(Matches(original, I(44)));
  EXPECT_TRUE(reduced.SameAs(original)) << Text(residual);
}

// A node whose partial evaluation yields a record value, as a function that
// builds records would: such a value cannot be written as a literal.
class RecordYielding : public ExprTree {
 public:
  jovalin::Jovalin* ScopeRecord() const override { return nullptr; }
  ExprTree* Clone() const override { return new RecordYielding; }
  Kind NodeKind() const override { return FunctionCallNode; }
  // Identity here means the very same object, so even a clone counts as different.
  bool IsIdentical(const ExprTree& other) const override { return other.Itself() == this; }
  // The node refers to no attributes and needs no scope, which agrees with the null that
  // ScopeRecord returns.
  void SetScope(jovalin::Jovalin*) override {}
  bool DoComputeWithSig(jovalin::EvalContext& ctx, Value& value, ExprTree*& sig) const override {
    // The caller owns the significant tree, so it gets a copy and not this node.
    sig = Clone();
    return DoCompute(ctx, value);
  }
  bool DoCompute(jovalin::EvalContext&, Value& value) const override {
    value.AssignRecord(&record_);
    return true;
  }
  // A null residual with a true result says the node reduced completely to a value. The operator
  // above must then turn that value into a literal if its other operand stays unresolved.
  bool DoReduce(jovalin::EvalContext& ctx, Value& value, ExprTree*& residual, int*) const override {
    residual = nullptr;
    return DoCompute(ctx, value);
  }

 private:
  // Mutable, so that the const DoCompute can pass on a non-const pointer to it.
  mutable Jovalin record_;
};

TEST(OperationReduction, AResidualThatCannotBeBuiltFailsWithError1) {
  Jovalin record;
  // Both a comparison and an addition are tried, since addition also goes through the regrouping
  // of constants.
  for (const K kind : {K::LessThanOp, K::AdditionOp}) {
    // The unbound x forces a residual, and that residual needs the record value as an operand,
    // which no literal can express.
    Tree tree(Op(kind, Ref("x"), new RecordYielding));
    Value value;
    ExprTree* residual = nullptr;
    // Cleared for each kind, so that the 1 left by the first round cannot pass for the result of
    // the second.
    jovalin::LastErrorCode = 0;
    EXPECT_FALSE(record.ReduceExpr(tree.get(), value, residual)) << "kind " << kind;
    // On failure the caller gets no partly built tree, so there is nothing to delete.
    EXPECT_EQ(residual, nullptr);
    EXPECT_EQ(jovalin::LastErrorCode, 1);
  }
}

}  // namespace
}  // namespace operations_test
}  // namespace quarlo_test
