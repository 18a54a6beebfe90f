// Scoped lookup with the special names, strict and lenient semantics, the
// typed reads of attributes and the reference walks.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "tree_builders.h"
#include "value_cases.h"

namespace quarlo_test {
namespace record_lookup_test {
namespace {

using jovalin::Jovalin;
using jovalin::NameSet;
using jovalin::Value;
using K = Operation::OpKind;
using Tree = std::unique_ptr<ExprTree>;
using Record = std::unique_ptr<Jovalin>;

// The cast is unchecked, so the name must be bound directly to a record. The result still belongs
// to the outer record and must not be deleted.
Jovalin* Nested(const Jovalin& record, const char* name) {
  return static_cast<Jovalin*>(record.LookupExpr(name));
}

class ScopedLookup : public ::testing::Test {
 protected:
  // The semantics switch is static and shared by all records. Resetting it here keeps a lenient
  // test from affecting later ones, even when an ASSERT ends it early.
  void TearDown() override { Jovalin::SetLenientSemantics(false); }
};

TEST_F(ScopedLookup, MovesOutToTheEnclosingRecords) {
  // [a = 1; r = [b = a]]: r.b is 1.
  Record record(Rec({{"a", Int(1)}, {"r", Rec({{"b", Ref("a")}})}, {"x", Sel(Ref("r"), "b")}}));
  // Selecting b from r evaluates the reference a, which r doesn't bind. The lookup then moves out
  // to the enclosing record and finds 1.
  EXPECT_TRUE(Matches(Attr(*record, "x"), I(1)));

  Jovalin* where = nullptr;
  Jovalin* inner = Nested(*record, "r");
  const ExprTree* found = inner->LookupScopedExpr("a", where);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(where, record.get()) << "the record where the name is bound";
  // A failed lookup also resets where, which still held the outer record from the successful call.
  EXPECT_EQ(inner->LookupScopedExpr("nothere", where), nullptr);
  EXPECT_EQ(where, nullptr);
}

TEST_F(ScopedLookup, ChainedParentsShowThrough) {
  Record parent(Rec({{"a", Int(7)}}));
  Record record(Rec({{"b", Ref("a")}}));
  // The record doesn't own its chained parent. Parent is declared first, so it is destroyed last
  // and the link stays valid for as long as record exists.
  record->SetChainParent(parent.get());
  EXPECT_TRUE(Matches(Attr(*record, "b"), I(7)));
}

TEST_F(ScopedLookup, ParentAndSelfInBothModes) {
  // [x = 5; r = [y = parent.x]]
  Record record(Rec({{"x", Int(5)}, {"r", Rec({{"y", Sel(Ref("parent"), "x")}})}}));
  // A binding wins over the special name: [r = [self = 1; z = self]]
  Record bound(Rec({{"r", Rec({{"self", Int(1)}, {"z", Ref("self")}})}}));
  // self.x is this record's x; parent of the outermost record is undefined.
  Record top(Rec({{"x", Int(2)}, {"s", Sel(Ref("self"), "x")}, {"p", Ref("parent")}}));
  // The special names ignore case.
  Record shouted(Rec({{"x", Int(3)}, {"s", Sel(Ref("SELF"), "x")}}));
  // These names behave alike in both modes, so each expectation runs twice. The mode is streamed
  // into the message to tell which pass failed.
  for (bool lenient : {false, true}) {
    Jovalin::SetLenientSemantics(lenient);
    EXPECT_TRUE(Matches(Attr(*Nested(*record, "r"), "y"), I(5))) << lenient;
    EXPECT_TRUE(Matches(Attr(*Nested(*bound, "r"), "z"), I(1))) << lenient;
    EXPECT_TRUE(Matches(Attr(*top, "s"), I(2))) << lenient;
    EXPECT_TRUE(Matches(Attr(*top, "p"), U())) << lenient;
    EXPECT_TRUE(Matches(Attr(*shouted, "s"), I(3))) << lenient;
  }
}

TEST_F(ScopedLookup, ToplevelAndRoot) {
  Record record(Rec(
      {{"x", Int(1)},
       {"r",
        Rec({{"x", Int(2)}, {"t", Sel(Ref("toplevel"), "x")}, {"u", Sel(Ref("root"), "x")}})}}));
  // The record r has its own x = 2, so getting 1 shows that toplevel and root skip the nearest
  // binding and go to the outermost record.
  EXPECT_TRUE(Matches(Attr(*Nested(*record, "r"), "t"), I(1)));
  EXPECT_TRUE(Matches(Attr(*Nested(*record, "r"), "u"), I(1)));

  // Without any record, toplevel is just an unbound name.
  Tree alone(Ref("toplevel"));
  Value value;
  // The evaluation succeeds and the value is undefined. That differs from the loop below, where
  // the evaluation itself fails.
  EXPECT_TRUE(alone->ComputeStandalone(value));
  EXPECT_TRUE(Matches(value, U()));

  // A scope chain that loops back has no root: toplevel fails.
  Jovalin a, b;
  a.InsertExpr("t", Ref("toplevel"));
  // The two records enclose each other, so climbing from a never reaches a record without a scope.
  // The search for the root has to notice this and give up.
  a.SetScope(&b);
  b.SetScope(&a);
  EXPECT_FALSE(a.ComputeAttr("t", value));
}

TEST_F(ScopedLookup, MyIsAnOrdinaryNameInStrictMode) {
  Record unbound(Rec({{"x", Int(1)}, {"m", Sel(Ref("my"), "x")}}));
  // Nothing binds my, so it is undefined, and so is a selection from it, even though the record
  // has an x.
  EXPECT_TRUE(Matches(Attr(*unbound, "m"), U()));
  Record bound(Rec({{"x", Int(1)}, {"my", Rec({{"x", Int(9)}})}, {"m", Sel(Ref("my"), "x")}}));
  EXPECT_TRUE(Matches(Attr(*bound, "m"), I(9)));

  Jovalin::SetLenientSemantics(true);
  // The same record gave undefined above. The switch therefore acts when the expression is
  // evaluated, not when its tree is built.
  EXPECT_TRUE(Matches(Attr(*unbound, "m"), I(1))) << "lenient: my is the current record";
  EXPECT_TRUE(Matches(Attr(*bound, "m"), I(9))) << "a binding still wins";
  Jovalin::SetLenientSemantics(false);
  EXPECT_TRUE(Matches(Attr(*unbound, "m"), U())) << "switching back removes the name";
}

// CurrentTime stands for a call of the built-in time().
TEST_F(ScopedLookup, CurrentTimeIsSpecialOnlyWhenLenient) {
  Record record(Rec({{"t", Ref("CurrentTime")}}));
  EXPECT_TRUE(Matches(Attr(*record, "t"), U())) << "strict: an unbound ordinary name";

  Jovalin::SetLenientSemantics(true);
  // The clock may tick during the evaluation, so the result is checked against readings taken
  // before and after it and not against a single one.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  Value now = Attr(*record, "t");
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  int64_t secs = 0;
  ASSERT_TRUE(now.IsIntegerValue(secs)) << "time() gives the seconds since the epoch";
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);

  // The reference is spelled in lower case and still finds the binding CurrentTime, which wins
  // over the special name: 5 and not the clock.
  Record bound(Rec({{"CurrentTime", Int(5)}, {"t", Ref("currenttime")}}));
  EXPECT_TRUE(Matches(Attr(*bound, "t"), I(5)));
}

TEST_F(ScopedLookup, LenientSwitchReachesTruthValues) {
  Record record(Rec({{"one", Int(1)}, {"c", Op(K::TernaryOp, Ref("one"), Str("y"), Str("n"))}}));
  bool b = false;
  // In strict mode the integer 1 is no truth value. The typed read refuses it, and the conditional
  // that uses it as its condition yields an error, not one of its branches.
  EXPECT_FALSE(record->ComputeAttrBool("one", b));
  EXPECT_TRUE(Matches(Attr(*record, "c"), E()));
  Jovalin::SetLenientSemantics(true);
  // In lenient mode a non-zero integer counts as true, so the read succeeds and the conditional
  // picks its first branch, "y".
  EXPECT_TRUE(record->ComputeAttrBool("one", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Matches(Attr(*record, "c"), S("y")));
}

TEST_F(ScopedLookup, AScopeLoopAboveTheStartEnds) {
  // r's enclosing chain is r -> a -> b -> a: a loop that never comes back to r.
  Jovalin a, b, r;
  r.SetScope(&a);
  a.SetScope(&b);
  b.SetScope(&a);
  // The context is filled in by hand because the usual calls would supply a root. Without one,
  // only the lookup's own loop check can end the climb.
  jovalin::EvalContext context;  // no root record
  context.currentRecord = &r;
  ExprTree* found = nullptr;
  // The climb visits r, a, b, a, b and so on. A check that compared only with the starting record
  // would never fire here, so the lookup has to recognise a repeat among the enclosing records
  // too.
  EXPECT_EQ(r.LookupScoped("x", found, context), 2);
  EXPECT_EQ(found, nullptr);
}

// Typed reads of an attribute.
TEST(TypedReads, ConvertOnlyWhatFitsTheType) {
  Record record(Rec({{"half", Real(2.5)},
                     {"t", Bool(true)},
                     {"seven", Int(7)},
                     {"big", Int(int64_t{1} << 40)},
                     {"s", Str("hello")},
                     {"u", Undef()},
                     {"loop", Ref("loop")}}));
  // The outputs start at -1, a value no attribute holds, so a failed read that writes anyway can
  // be seen.
  int32_t i = -1;
  int64_t l = -1;
  double d = -1;
  bool b = false;
  std::string s;
  // The Exact reads refuse a value of another type, while the plain ones convert: 2.5 is refused
  // here, then cut to 2 by ComputeAttrInt, which also turns true into 1.
  EXPECT_FALSE(record->ComputeAttrIntExact("half", i));
  EXPECT_EQ(i, -1) << "untouched on failure";
  EXPECT_TRUE(record->ComputeAttrInt("half", i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(record->ComputeAttrInt("t", i));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(record->ComputeAttrLongExact("seven", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(record->ComputeAttrInt64Exact("big", l));
  EXPECT_EQ(l, int64_t{1} << 40);
  // Success doesn't mean that the value fitted. The attribute is an integer, so the exact read
  // accepts it, and 1 << 40 has no bits set in its low 32.
  EXPECT_TRUE(record->ComputeAttrIntExact("big", i));
  EXPECT_EQ(i, 0) << "the low 32 bits";
  EXPECT_TRUE(record->ComputeAttrReal("seven", d));
  EXPECT_EQ(d, 7.0);
  // An integer widens to 7.0 in the plain real read above, but the exact one accepts only a stored
  // real such as half.
  EXPECT_FALSE(record->ComputeAttrRealExact("seven", d));
  EXPECT_TRUE(record->ComputeAttrRealExact("half", d));
  EXPECT_TRUE(record->ComputeAttrInt64("half", l));
  EXPECT_EQ(l, 2);
  EXPECT_TRUE(record->ComputeAttrBoolExact("t", b));
  // These tests run in strict mode, where 7 is not accepted as a boolean.
  EXPECT_FALSE(record->ComputeAttrBool("seven", b));
  EXPECT_TRUE(record->ComputeAttrString("s", s));
  EXPECT_EQ(s, "hello");
  EXPECT_FALSE(record->ComputeAttrString("seven", s));
  // The last three reads fail for different reasons: u is bound to undefined, nothere is unbound,
  // and loop refers to itself.
  EXPECT_FALSE(record->ComputeAttrInt("u", i));
  EXPECT_FALSE(record->ComputeAttrInt("nothere", i));
  EXPECT_FALSE(record->ComputeAttrInt("loop", i));
}

TEST(TypedReads, StringIntoABufferIsCutAndTerminated) {
  Record record(Rec({{"s", Str("hello")}, {"n", Int(1)}}));
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The size includes the terminator, so 3 leaves room for "he" and a null. The call still returns
  // true, and the caller can't tell from it that the text was cut.
  EXPECT_TRUE(record->ComputeAttrStringBuf("s", buffer, 3));
  // Both strings are built with an explicit length. Without it the comparison would stop at the
  // null and not check that the terminator was written.
  EXPECT_EQ(std::string(buffer, 3), std::string("he\0", 3));
  EXPECT_EQ(buffer[3], 'X') << "nothing written past the size";

  EXPECT_TRUE(record->ComputeAttrStringBuf("s", buffer, 8));
  EXPECT_STREQ(buffer, "hello");

  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_FALSE(record->ComputeAttrStringBuf("s", buffer, 0));
  EXPECT_FALSE(record->ComputeAttrStringBuf("s", buffer, -5));
  EXPECT_EQ(buffer[0], 'X') << "a size below 1 writes nothing";
  // An attribute that isn't a string is refused even though the buffer has room.
  EXPECT_FALSE(record->ComputeAttrStringBuf("n", buffer, 8));
}

TEST(TypedReads, StringDupIsTheCallersCopy) {
  Record record(Rec({{"s", Str("hello")}, {"n", Int(1)}}));
  char* copy = nullptr;
  ASSERT_TRUE(record->ComputeAttrStringDup("s", copy));
  EXPECT_STREQ(copy, "hello");
  // The copy is released with free, not delete, and the caller has to do it after each successful
  // call.
  std::free(copy);
  copy = nullptr;
  // The pointer was reset above, so the check below shows that a failed call hands out no memory
  // to release.
  EXPECT_FALSE(record->ComputeAttrStringDup("n", copy));
  EXPECT_EQ(copy, nullptr);
}

TEST(RecordEvaluation, ExpressionTruth) {
  Record record(Rec({{"seven", Int(7)}}));
  Tree seven(Int(7)), zero(Int(0)), yes(Bool(true)), text(Str("x")), fails(AbsRef("x"));
  EXPECT_TRUE(record->ComputeExprTruth(seven.get())) << "non-zero integers count";
  EXPECT_FALSE(record->ComputeExprTruth(zero.get()));
  EXPECT_TRUE(record->ComputeExprTruth(yes.get()));
  // A string has no truth value, and a null tree counts as false too, so callers get a plain
  // answer and no separate failure signal.
  EXPECT_FALSE(record->ComputeExprTruth(text.get()));
  EXPECT_FALSE(record->ComputeExprTruth(nullptr));
  bool b;
  EXPECT_FALSE(record->ComputeAttrBool("seven", b)) << "while the typed read is strict";
}

TEST(RecordEvaluation, ExpressionsStartFromTheRecord) {
  // The tree belongs to no record, yet its references resolve from this one.
  Record record(Rec({{"a", Int(2)}}));
  Tree tree(Op(K::MultiplicationOp, Ref("a"), Int(21)));
  Value value;
  // The reference a resolves to 2 in the record, giving 2 * 21 = 42.
  ASSERT_TRUE(record->ComputeExpr(tree.get(), value));
  EXPECT_TRUE(Matches(value, I(42)));
  // The tree takes the record as its scope only for the evaluation. Afterwards it has none again,
  // so it holds no pointer to a record that may die before it.
  EXPECT_EQ(tree->ScopeRecord(), nullptr);
}

// Reference walks.
NameSet Names(std::initializer_list<const char*> names) {
  NameSet set;
  for (const char* name : names) set.insert(name);
  return set;
}

TEST(ReferenceWalks, ExternalReferencesAreTheUnresolvedNames) {
  Tree aPlusB(Op(K::AdditionOp, Ref("a"), Ref("b")));
  Record throughC(Rec({{"a", Ref("c")}}));
  NameSet names;
  // The walk follows a into its expression and reaches c, which is unbound, as is b. The name a
  // itself is resolved and not listed.
  ASSERT_TRUE(throughC->CollectExternalRefs(aPlusB.get(), names, false));
  EXPECT_EQ(names, Names({"b", "c"}));

  Record constant(Rec({{"a", Int(1)}}));
  // The set is reused, so it must be emptied or the c from the first walk could remain in it.
  names.clear();
  ASSERT_TRUE(constant->CollectExternalRefs(aPlusB.get(), names, false));
  EXPECT_EQ(names, Names({"b"}));
}

TEST(ReferenceWalks, FullNamesKeepTheScopeOfAnUndefinedSelection) {
  Record record(Rec({{"r", Rec({{"z", Int(1)}})}}));
  Tree tree(Op(K::AdditionOp, Sel(Ref("x"), "y"), Sel(Ref("r"), "q")));
  NameSet full, plain;
  // Nothing binds x, so the full form keeps the whole x.y and the plain form gives just x. The
  // scope r is a record, so q is looked up inside it, and its missing name is reported as plain q
  // in both forms.
  ASSERT_TRUE(record->CollectExternalRefs(tree.get(), full, true));
  EXPECT_EQ(full, Names({"x.y", "q"}));
  ASSERT_TRUE(record->CollectExternalRefs(tree.get(), plain, false));
  EXPECT_EQ(plain, Names({"x", "q"}));
}

TEST(ReferenceWalks, InternalReferencesAreBoundInTheRoot) {
  Record record(Rec(
      {{"a", Op(K::AdditionOp, Ref("c"), Int(1))}, {"c", Int(2)}, {"r", Rec({{"z", Int(1)}})}}));
  Tree tree(Op(K::AdditionOp, Ref("a"), Ref("b")));
  NameSet names;
  // The name b is unbound in the root and left out. That makes this the counterpart of the
  // external walk, which would report b alone.
  ASSERT_TRUE(record->CollectInternalRefs(tree.get(), names, false));
  EXPECT_EQ(names, Names({"a", "c"})) << "c is reached through a";

  // Selecting from a bound record counts the record's name, not its insides.
  Tree selection(Sel(Ref("r"), "z"));
  names.clear();
  ASSERT_TRUE(record->CollectInternalRefs(selection.get(), names, true));
  EXPECT_EQ(names, Names({"r"}));
}

TEST(ReferenceWalks, SelectionsFromARecordTheScopeMakesWalkInsideIt) {
  // splittime's record lives only as long as the walk holds its value.
  Record record(Rec({{"t", Int(0)}}));
  Tree tree(jovalin::JovalinParser().ParseExprString("splittime(t).Year + q"));
  ASSERT_NE(tree, nullptr);
  NameSet external, internal;
  ASSERT_TRUE(record->CollectExternalRefs(tree.get(), external, false));
  // Year is bound in the record that splittime returns, so it is not external. That record belongs
  // to neither the tree nor the root, so the walk must keep the value alive while it looks inside.
  EXPECT_EQ(external, Names({"q"}));
  ASSERT_TRUE(record->CollectInternalRefs(tree.get(), internal, false));
  // Year is left out here as well, since the root doesn't bind it. Only the argument t is bound
  // there.
  EXPECT_EQ(internal, Names({"t"}));
}

TEST(ReferenceWalks, CyclesMakeEveryWalkFail) {
  Record record(Rec({{"a", Ref("b")}, {"b", Ref("a")}}));
  Tree tree(Ref("a"));
  NameSet names;
  EXPECT_FALSE(record->CollectExternalRefs(tree.get(), names, false));
  EXPECT_FALSE(record->CollectInternalRefs(tree.get(), names, false));
  // The record is listed as a port, so the failure below comes from the cycle and not from a
  // record missing in the map.
  Jovalin::PortRefMap ports{{record.get(), {}}};
  EXPECT_FALSE(record->CollectPortRefs(tree.get(), ports));
}

TEST(ReferenceWalks, PortReferencesAreSortedByRecord) {
  // other.z and w are looked up in other and in the record itself.
  Record record(Rec({{"other", Rec({{"y", Int(1)}})}}));
  Jovalin* other = Nested(*record, "other");
  Tree tree(Op(K::AdditionOp, Sel(Ref("other"), "z"),
               Op(K::AdditionOp, Sel(Ref("other"), "y"), Ref("w"))));
  // The keys say which records the caller asks about, and each one needs an entry before the walk.
  // The walk fills in the names looked up in that record but not bound there: z under other and w
  // under record. The bound y appears under neither.
  Jovalin::PortRefMap ports{{record.get(), {}}, {other, {}}};
  ASSERT_TRUE(record->CollectPortRefs(tree.get(), ports));
  EXPECT_EQ(ports[other], Names({"z"}));
  EXPECT_EQ(ports[record.get()], Names({"w"}));

  // A selection from a record the caller did not ask about fails the walk.
  Jovalin::PortRefMap onlyOwn{{record.get(), {}}};
  EXPECT_FALSE(record->CollectPortRefs(tree.get(), onlyOwn));
}

}  // namespace
}  // namespace record_lookup_test
}  // namespace quarlo_test
