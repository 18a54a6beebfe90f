// Expression lists and their iterator.
#include <memory>

#include <gtest/gtest.h>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "tree_builders.h"
#include "value_cases.h"

namespace quarlo_test {
namespace {

using jovalin::ExprList;
using jovalin::ExprListIterator;
using jovalin::Jovalin;
using jovalin::Value;
using K = Operation::OpKind;
using Tree = std::unique_ptr<ExprTree>;

TEST(ExprList, EvaluatesToItselfWithoutTouchingItsElements) {
  std::unique_ptr<ExprList> list(List({AbsRef("x")}));  // would fail if evaluated
  Value value;
  ASSERT_TRUE(list->ComputeStandalone(value));
  ExprList* held = nullptr;
  // The value points at the list node itself and not at a copy, so the list has to outlive the
  // value.
  ASSERT_TRUE(value.IsListValue(held));
  EXPECT_EQ(value.GetType(), Value::ListValue);
  EXPECT_EQ(held, list.get());

  std::unique_ptr<ExprList> empty(List({}));
  ExprList::Items items{list.get()};  // borrowed; CollectItems replaces it
  empty->CollectItems(items);
  EXPECT_TRUE(items.empty());
}

TEST(ExprList, IdentityIsElementByElement) {
  std::unique_ptr<ExprList> a(List({Int(1), Int(2)}));
  std::unique_ptr<ExprList> b(List({Int(1), Int(2)}));
  // Same elements in another order, which must count as different.
  std::unique_ptr<ExprList> c(List({Int(2), Int(1)}));
  std::unique_ptr<ExprList> shorter(List({Int(1)}));
  std::unique_ptr<ExprList> e1(List({})), e2(List({}));
  // An empty record against an empty list: both have no content, so the node kind has to decide.
  std::unique_ptr<Jovalin> record(new Jovalin);
  EXPECT_TRUE(a->IsIdentical(*b));
  EXPECT_FALSE(a->IsIdentical(*c));
  EXPECT_FALSE(a->IsIdentical(*shorter));
  EXPECT_TRUE(e1->IsIdentical(*e2));
  EXPECT_FALSE(e1->IsIdentical(*record));
}

// Cloning, assignment and copy construction each give an equal list. For the clone, the test also
// checks that the element nodes are new ones and that the scope pointer is carried over.
TEST(ExprList, CopiesAreDeepAndKeepTheScope) {
  Jovalin record;
  std::unique_ptr<ExprList> list(List({Ref("a"), Op(K::AdditionOp, Int(1), Int(2))}));
  list->SetScope(&record);
  EXPECT_EQ(list->at(0)->ScopeRecord(), &record) << "the scope reaches the elements";
  Tree clone(list->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->IsIdentical(*list));
  EXPECT_EQ(clone->ScopeRecord(), &record);
  EXPECT_NE(static_cast<ExprList*>(clone.get())->at(0), list->at(0));

  ExprList assigned;
  assigned = *list;
  EXPECT_TRUE(assigned.IsIdentical(*list));
  ExprList copied(*list);
  EXPECT_TRUE(copied.IsIdentical(*list));
}

// The trees passed to Insert and Append are never deleted here, as the list takes them over. The
// steps run from { 1,2,3 } to { 2,3 }, then { 0,2,3 } and { 0,2,3,4 }.
TEST(ExprList, EditsOwnTheirTrees) {
  std::unique_ptr<ExprList> list(List({Int(1), Int(2), Int(3)}));
  list->Erase(list->begin());
  list->Insert(list->begin(), Int(0));
  list->Append(Int(4));
  EXPECT_EQ(Text(list.get()), "{ 0,2,3,4 }");
  // The range is half open, so with four elements it covers positions 1 and 2 and leaves the first
  // and last.
  list->Erase(list->begin() + 1, list->end() - 1);
  EXPECT_EQ(Text(list.get()), "{ 0,4 }");
  list->Clear();
  EXPECT_TRUE(list->empty());
}

// The sum becomes 3 and the bound name becomes 5, while x is bound nowhere and stays a reference.
// The result is a new tree without a scope, which the caller has to delete.
TEST(ExprList, ReductionReducesEveryElement) {
  Jovalin record;
  record.InsertExpr("five", Int(5));
  std::unique_ptr<ExprList> list(List({Op(K::AdditionOp, Int(1), Int(2)), Ref("five"), Ref("x")}));
  Value value;
  ExprTree* residual = nullptr;
  ASSERT_TRUE(record.ReduceExpr(list.get(), value, residual));
  Tree owned(residual);
  ASSERT_NE(residual, nullptr);
  EXPECT_EQ(Text(residual), "{ 3,5,x }");
  EXPECT_EQ(residual->ScopeRecord(), nullptr);
}

TEST(ExprListIterator, WalksBothWays) {
  std::unique_ptr<ExprList> list(List({Ref("a"), Ref("b")}));
  ExprListIterator it(list.get());
  EXPECT_TRUE(it.IsAtFirst());
  EXPECT_EQ(it.CurrentExpr(), list->at(0));
  EXPECT_EQ(it.NextExpr(), list->at(1));
  // Stepping past the last element gives null and parks the iterator after it. Further steps do
  // not move it, so one step back lands on the last element again.
  EXPECT_EQ(it.NextExpr(), nullptr);
  EXPECT_TRUE(it.IsAfterLast());
  EXPECT_EQ(it.NextExpr(), nullptr);
  EXPECT_TRUE(it.IsAfterLast());
  EXPECT_EQ(it.PrevExpr(), list->at(1));
  // Two elements allow positions 0 and 1. The place after the last is not a position that
  // ToPosition accepts; ToAfterLast goes there.
  EXPECT_FALSE(it.ToPosition(2));
  EXPECT_TRUE(it.ToPosition(1));
  EXPECT_EQ(it.CurrentExpr(), list->at(1));
  it.ToFirst();
  EXPECT_EQ(it.PrevExpr(), nullptr);
  it.ToAfterLast();
  EXPECT_TRUE(it.IsAfterLast());

  // An iterator without a list is neither at the first element nor after the last, so a loop that
  // waits for IsAfterLast would not end on one.
  ExprListIterator unbound;
  EXPECT_FALSE(unbound.IsAtFirst());
  EXPECT_FALSE(unbound.IsAfterLast());
  EXPECT_EQ(unbound.CurrentExpr(), nullptr);
  EXPECT_FALSE(unbound.ToPosition(0));
}

TEST(ExprListIterator, EvaluatesElementsInTheListsScope) {
  // Evaluating l gives the list with its elements still unevaluated. The iterator computes them
  // one at a time, and a resolves to 1 because the list keeps the record as its scope.
  std::unique_ptr<Jovalin> record(
      Rec({{"a", Int(1)}, {"l", List({Ref("a"), Op(K::AdditionOp, Ref("a"), Int(1))})}}));
  Value value;
  ASSERT_TRUE(record->ComputeAttr("l", value));
  ExprList* list = nullptr;
  ASSERT_TRUE(value.IsListValue(list));
  ExprListIterator it(list);
  Value element;
  ASSERT_TRUE(it.CurrentValue(element));
  EXPECT_TRUE(Matches(element, I(1)));
  ExprTree* sig = nullptr;
  // The significant tree is handed to the caller, who must delete it.
  ASSERT_TRUE(it.NextValue(element, sig));
  Tree owned(sig);
  EXPECT_TRUE(Matches(element, I(2)));
  EXPECT_EQ(Text(sig), "a + 1");
  EXPECT_FALSE(it.NextValue(element)) << "past the end there is nothing to evaluate";
  EXPECT_TRUE(it.PrevValue(element));
  EXPECT_TRUE(Matches(element, I(2)));
}

// Evaluating an element takes one unit of depth. With a budget of 0 it fails with an error value
// and leaves the count at 0, not below; with 1 it succeeds and the count returns to 1.
TEST(ExprListIterator, AnExhaustedBudgetGivesError) {
  std::unique_ptr<ExprList> list(List({Int(1)}));
  ExprListIterator it(list.get());
  jovalin::EvalContext context;
  context.depthBudget = 0;
  Value element;
  EXPECT_FALSE(it.CurrentValue(element, &context));
  EXPECT_TRUE(Matches(element, E()));
  EXPECT_EQ(context.depthBudget, 0);
  context.depthBudget = 1;
  EXPECT_TRUE(it.CurrentValue(element, &context));
  EXPECT_TRUE(Matches(element, I(1)));
  EXPECT_EQ(context.depthBudget, 1) << "the unit is given back";
}

}  // namespace
}  // namespace quarlo_test
