// Attribute references: plain, absolute, selection and projection over lists,
// the depth budget that ends chains and cycles, and partial evaluation.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "tree_builders.h"
#include "value_cases.h"

namespace quarlo_test {
namespace {

using jovalin::ExprList;
using jovalin::Jovalin;
using jovalin::Value;
using K = Operation::OpKind;
using Tree = std::unique_ptr<ExprTree>;
using Record = std::unique_ptr<Jovalin>;

// Lookup starts in the record that holds the reference: b = a + 1 with a = 1 gives 2, whatever the
// case of the name asked for.
TEST(AttributeReference, ResolvesInTheRecordAndItsEnclosingRecords) {
  Record r1(Rec({{"a", Int(1)}, {"b", Op(K::AdditionOp, Ref("a"), Int(1))}}));
  EXPECT_TRUE(Matches(Attr(*r1, "b"), I(2)));
  EXPECT_TRUE(Matches(Attr(*r1, "B"), I(2))) << "names ignore case";

  // With no a in the record and no enclosing record, the reference gives undefined, not an error.
  Record r2(Rec({{"b", Ref("a")}}));
  EXPECT_TRUE(Matches(Attr(*r2, "b"), U()));

  // Here b comes before a, so the result also shows that a reference can name an attribute
  // inserted after it.
  Record r3(Rec({{"b", AbsRef("a")}, {"a", Int(4)}}));
  EXPECT_TRUE(Matches(Attr(*r3, "b"), I(4))) << "a record of its own is its root";

  // .a from a nested record starts at the outermost one.
  Record r4(Rec({{"a", Int(1)}, {"r", Rec({{"a", Int(2)}, {"x", AbsRef("a")}, {"y", Ref("a")}})}}));
  // The pointer from LookupExpr still belongs to r4 and is not to be deleted here. Evaluated from
  // the nested record, x = .a skips the nearer a and gives 1, while y = a stops at the nearer one
  // and gives 2.
  Jovalin* inner = static_cast<Jovalin*>(r4->LookupExpr("r"));
  EXPECT_TRUE(Matches(Attr(*inner, "x"), I(1)));
  EXPECT_TRUE(Matches(Attr(*inner, "y"), I(2)));
}

// The expression before the dot is evaluated first, and its type decides the result. A record
// gives the named attribute (y is 3), a number gives an error (z), and undefined stays undefined
// (w). A record that lacks the name gives undefined too (v), so a missing attribute can be told
// from a scope of the wrong type.
TEST(AttributeReference, SelectsFromWhatTheScopeExpressionGives) {
  Record record(Rec({{"r", Rec({{"x", Int(3)}})},
                     {"n", Int(5)},
                     {"u", Undef()},
                     {"y", Sel(Ref("r"), "x")},
                     {"z", Sel(Ref("n"), "x")},
                     {"w", Sel(Ref("u"), "x")},
                     {"v", Sel(Ref("r"), "nothere")}}));
  EXPECT_TRUE(Matches(Attr(*record, "y"), I(3)));
  EXPECT_TRUE(Matches(Attr(*record, "z"), E()));
  EXPECT_TRUE(Matches(Attr(*record, "w"), U()));
  EXPECT_TRUE(Matches(Attr(*record, "v"), U()));
}

// Two outcomes are kept apart: without a record, .x makes the evaluation itself return false,
// while plain x evaluates successfully to undefined.
TEST(AttributeReference, AbsoluteReferenceWithoutRootFails) {
  Tree standalone(AbsRef("x"));
  Value value;
  EXPECT_FALSE(standalone->ComputeStandalone(value));
  Tree plain(Ref("x"));
  EXPECT_TRUE(plain->ComputeStandalone(value));
  EXPECT_TRUE(Matches(value, U()));

  // A scope chain that comes back to the record has no root: .x fails while
  // x still resolves.
  Jovalin a, b;
  a.InsertExpr("x", Int(1));
  a.InsertExpr("abs", AbsRef("x"));
  a.InsertExpr("plain", Ref("x"));
  // The scopes now run from a to b and back to a, so a walk outwards in search of a root never
  // reaches an end. The plain x is found in a itself, before any step outwards.
  a.SetScope(&b);
  b.SetScope(&a);
  EXPECT_FALSE(a.ComputeAttr("abs", value));
  EXPECT_TRUE(Matches(Attr(a, "plain"), I(1)));
}

TEST(AttributeReference, UndefinedNamesTryTheFallbackScope) {
  Record record(Rec({{"p", Ref("x")}, {"q", Sel(Ref("self"), "x")}}));
  Record fallback(Rec({{"x", Int(8)}}));
  // The record is given a bare pointer while the unique_ptr keeps ownership, so the fallback has
  // to stay alive through both evaluations below.
  record->SetFallbackScope(fallback.get());
  EXPECT_TRUE(Matches(Attr(*record, "p"), I(8)));
  EXPECT_TRUE(Matches(Attr(*record, "q"), U())) << "selections do not fall back";
}

// [l = {[a = 1], [a = 2], 7}; p = l.a] gives p = {1, 2, error}, a list the
// value owns.
TEST(AttributeReference, ProjectsOverLists) {
  Record record(Rec({{"l", List({Rec({{"a", Int(1)}}), Rec({{"a", Int(2)}}), Int(7)})},
                     {"p", Sel(Ref("l"), "a")}}));
  Value p = Attr(*record, "p");
  ASSERT_EQ(p.GetType(), Value::SharedListValue);
  // The list pointer is borrowed from the value; it is usable only while some value still shares
  // the list.
  ExprList* list = nullptr;
  ASSERT_TRUE(p.IsListValue(list));
  // The loop below advances once per expected element, so the size has to be settled before it
  // starts.
  ASSERT_EQ(list->size(), 3u);
  const Val expected[] = {I(1), I(2), E()};
  jovalin::ExprListIterator it(list);
  for (const Val& e : expected) {
    Value element;
    ASSERT_TRUE(it.CurrentValue(element));
    EXPECT_TRUE(Matches(element, e)) << Describe(element);
    it.NextExpr();
  }
  // The projected list outlives the evaluation and the record.
  Value copy(p);
  // This destroys l and its nested records. The list is read once more afterwards, which works
  // only if its elements hold nothing that belonged to the record.
  record.reset();
  EXPECT_EQ(Text(list), "{ 1,2,error }");
}

// Two projections in a row: l.r turns the list of records into the list {[z = 4]}, and .z then
// projects over that intermediate list, giving {4}.
TEST(AttributeReference, ProjectsRecordsAndListsAsCopies) {
  Record record(Rec(
      {{"l", List({Rec({{"r", Rec({{"z", Int(4)}})}})})}, {"p", Sel(Sel(Ref("l"), "r"), "z")}}));
  Value p = Attr(*record, "p");
  ExprList* list = nullptr;
  ASSERT_TRUE(p.IsListValue(list));
  EXPECT_EQ(Text(list), "{ 4 }");
}

// A chain a0 = a1, a1 = a2, ... evaluates through 1000 references and fails
// at 1001; a cycle fails the same way, neither exhausting the stack.
class ReferenceChain : public ::testing::TestWithParam<int> {};

// For n references, a0 to a(n-1) each name the next attribute and a(n) holds the constant. With n
// = 2 that is a0 = a1, a1 = a2, a2 = 42, so evaluating a0 follows exactly n references.
TEST_P(ReferenceChain, EndsAtTheDepthBudget) {
  const int references = GetParam();
  Jovalin record;
  for (int i = 0; i < references; ++i) {
    record.InsertExpr("a" + std::to_string(i), Ref("a" + std::to_string(i + 1)));
  }
  record.InsertExpr("a" + std::to_string(references), Int(42));
  Value value;
  const bool ok = record.ComputeAttr("a0", value);
  if (references <= 1000) {
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Matches(value, I(42)));
  } else {
    EXPECT_FALSE(ok);
    // The value is set to error as well as false being returned, so a caller that looks only at
    // the value still sees the failure.
    EXPECT_TRUE(Matches(value, E()));
  }
}

// 1000 and 1001 sit on either side of the budget; 5000 goes well past it.
INSTANTIATE_TEST_SUITE_P(Lengths, ReferenceChain, ::testing::Values(1, 1000, 1001, 5000));

TEST(AttributeReference, CyclesFailCleanly) {
  Record record(Rec({{"a", Ref("b")}, {"b", Ref("a")}}));
  Value value;
  EXPECT_FALSE(record->ComputeAttr("a", value));
  EXPECT_TRUE(Matches(value, E()));

  // A list whose element selects from the list itself.
  Record lists(Rec({{"l", List({Sel(Ref("l"), "a")})}, {"p", Sel(Ref("l"), "a")}}));
  Value p;
  const bool ok = lists->ComputeAttr("p", p);
  // Either form of failure is accepted here: a false return, or success with an error value.
  EXPECT_TRUE(!ok || p.GetType() == Value::ErrorValue) << Describe(p);
}

// A cycle that an expression reaches twice (a = a - a) doubled the work at
// every level of the budget: 2^1000 steps, so the evaluation never ended. A
// reference that steps into an expression it is already evaluating fails at
// once, in every way of evaluating; the same name reached twice side by
// side is no cycle.
TEST(AttributeReference, CyclesThatBranchFailAtOnce) {
  enum Way { Computed, WithSignificant, Reduced, Inlined };
  const struct {
    const char* what;
    Jovalin* record;
  } cases[] = {
      {"a = a - a", Rec({{"a", Op(K::SubtractionOp, Ref("a"), Ref("a"))}})},
      {"through another name", Rec({{"a", Op(K::SubtractionOp, Ref("b"), Ref("b"))},
                                    {"b", Op(K::AdditionOp, Ref("a"), Ref("a"))}})},
      {"through a selection",
       Rec({{"r", Rec({{"x", Op(K::AdditionOp, Sel(Ref("r"), "x"), Sel(Ref("r"), "x"))}})},
            {"a", Sel(Ref("r"), "x")}})},
      {"through a record subscripting itself",
       Rec({{"r", Rec({{"x", Op(K::SubtractionOp, Op(K::SubscriptOp, Ref("r"), Str("x")),
                                Op(K::SubscriptOp, Ref("r"), Str("x")))}})},
            {"a", Sel(Ref("r"), "x")}})},
      {"through a list projecting itself",
       Rec({{"l", List({Rec({{"x", Sel(Ref("l"), "x")}}), Rec({{"x", Sel(Ref("l"), "x")}})})},
            {"a", Sel(Ref("l"), "x")}})},
  };
  for (const auto& c : cases) {
    // Each case holds a bare pointer until this line takes ownership, so leaving the loop early
    // would leak the records of the cases not yet reached.
    Record record(c.record);
    for (const Way way : {Computed, WithSignificant, Reduced, Inlined}) {
      SCOPED_TRACE(std::string(c.what) + ", way " + std::to_string(way));
      // ComputeAttr takes the name, while the other three ways take an expression; this reference
      // to a gives them the same starting point.
      Tree tree(Ref("a"));
      Value value;
      ExprTree* made = nullptr;
      bool ok = false;
      switch (way) {
        case Computed: ok = record->ComputeAttr("a", value); break;
        case WithSignificant: ok = record->ComputeExprWithSig(tree.get(), value, made); break;
        case Reduced: ok = record->ReduceExpr(tree.get(), value, made); break;
        case Inlined: ok = record->ReduceExprInline(tree.get(), value, made); break;
      }
      // Whatever tree the call made belongs to the caller; in the Computed way it stays null.
      Tree owned(made);
      // A partial evaluation may also keep what it did not step into (a
      // subscript) as a residual.
      const bool kept = (way == Reduced || way == Inlined) && made != nullptr;
      EXPECT_TRUE(!ok || value.GetType() == Value::ErrorValue || kept) << Describe(value);
    }
  }

  // a = b + (b + b) reaches b three times, giving 2 + (2 + 2) = 6. Each visit to b ends before the
  // next begins, so a mark for "being evaluated" has to be cleared on the way out, or the second
  // visit would count as a cycle.
  Record shared(Rec(
      {{"b", Int(2)}, {"a", Op(K::AdditionOp, Ref("b"), Op(K::AdditionOp, Ref("b"), Ref("b")))}}));
  Value value;
  ASSERT_TRUE(shared->ComputeAttr("a", value));
  EXPECT_TRUE(Matches(value, I(6)));
}

TEST(AttributeReference, SignificantTreeNamesTheReference) {
  Record record(Rec({{"r", Rec({{"x", Int(3)}})}}));
  Tree tree(Sel(Ref("r"), "x"));
  Value value;
  // The call gives back two results: the value 3, and a tree the caller must free that still names
  // r.x instead of holding the 3.
  ExprTree* sig = nullptr;
  ASSERT_TRUE(record->ComputeExprWithSig(tree.get(), value, sig));
  Tree owned(sig);
  EXPECT_TRUE(Matches(value, I(3)));
  EXPECT_EQ(Text(sig), "r.x");
}

// When reduction cannot reach a value it hands back a residual tree. Without inlining that is the
// reference as asked for: y gives y, not the missing z behind it. With inlining the definition
// takes its place, so w becomes its sum, but a reference to a whole record stays a name either
// way.
TEST(AttributeReference, ReductionKeepsWhatCannotBeResolvedYet) {
  Record record(Rec({{"x", Int(5)},
                     {"y", Ref("z")},
                     {"w", Op(K::AdditionOp, Ref("v"), Int(1))},
                     {"r", Rec({{"a", Int(1)}})}}));
  const struct {
    const char* name;
    bool inlined;
    const char* residual;  // null: the value 5
  } cases[] = {
      {"x", false, nullptr},
      {"y", false, "y"},
      {"w", false, "w"},
      // Inlined, v + 1 regroups its constant to the front as every sum does.
      {"w", true, "1 + v"},
      {"r", false, "r"},
      {"r", true, "r"},
  };
  for (const auto& c : cases) {
    Tree tree(Ref(c.name));
    Value value;
    ExprTree* residual = nullptr;
    const bool ok = c.inlined ? record->ReduceExprInline(tree.get(), value, residual)
                              : record->ReduceExpr(tree.get(), value, residual);
    ASSERT_TRUE(ok) << c.name;
    Tree owned(residual);
    // A null residual means the reduction was complete and the result is in value; otherwise the
    // residual is the result.
    if (c.residual == nullptr) {
      EXPECT_EQ(residual, nullptr);
      EXPECT_TRUE(Matches(value, I(5)));
    } else {
      ASSERT_NE(residual, nullptr) << c.name;
      EXPECT_EQ(Text(residual), c.residual) << c.name << (c.inlined ? " inlined" : "");
    }
  }
}

// None of c, r1 and r2 is defined, so s cannot be reduced to a record. Inlining puts its
// definition in place of the name and keeps the selection around it: s.x becomes (c ? r1 : r2).x.
TEST(AttributeReference, InliningAnUnresolvedSelectionReducesItsScope) {
  Record record(Rec({{"s", Op(K::TernaryOp, Ref("c"), Ref("r1"), Ref("r2"))}}));
  Tree tree(Sel(Ref("s"), "x"));
  Value value;
  ExprTree* residual = nullptr;
  ASSERT_TRUE(record->ReduceExprInline(tree.get(), value, residual));
  Tree owned(residual);
  ASSERT_NE(residual, nullptr);
  // Comparing trees rather than text leaves the printed form of the residual out of the check.
  Tree expected(Sel(Op(K::TernaryOp, Ref("c"), Ref("r1"), Ref("r2")), "x"));
  EXPECT_TRUE(residual->IsIdentical(*expected)) << Text(residual);
}

// Lookup ignores case, but identity does not: A.b and a.b would find the same attribute and still
// count as different trees. The absolute flag counts too, so b differs from .b.
TEST(AttributeReference, IdentityComparesNamesExactly) {
  Tree upper(Sel(Ref("A"), "b"));
  Tree lower(Sel(Ref("a"), "b"));
  Tree same(Sel(Ref("A"), "b"));
  Tree absolute(AbsRef("b"));
  EXPECT_FALSE(upper->IsIdentical(*lower));
  EXPECT_TRUE(upper->IsIdentical(*same));
  EXPECT_FALSE(Tree(Ref("b"))->IsIdentical(*absolute));
  EXPECT_TRUE(Tree(upper->Clone())->IsIdentical(*upper));
}

TEST(AttributeReference, CopiesOwnTheirScopeExpression) {
  jovalin::AttributeReference original(Ref("r"), "x", false);
  jovalin::AttributeReference copy(original);
  jovalin::AttributeReference assigned;
  assigned = original;
  // Decompose lends these pointers; they stay with the three references. Two objects holding the
  // same scope tree would both free it when they are destroyed, hence the checks that the pointers
  // differ.
  ExprTree *s1, *s2, *s3;
  std::string name;
  bool absolute;
  original.Decompose(s1, name, absolute);
  copy.Decompose(s2, name, absolute);
  assigned.Decompose(s3, name, absolute);
  EXPECT_NE(s1, s2);
  EXPECT_NE(s1, s3);
  // Each Decompose call overwrites name, so this checks the one from the assigned reference, the
  // last to be taken apart.
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(copy.IsIdentical(original));
  EXPECT_TRUE(assigned.IsIdentical(original));
}

}  // namespace
}  // namespace quarlo_test
