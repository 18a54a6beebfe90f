/*
 * Drives the Jovalin record through binding, lookup, deletion, copying, merging, change tracking,
 * enumeration, evaluation and inserts from text. Small helpers turn a record into plain integers
 * and sorted names, so checks do not depend on enumeration order. Parents and scopes are linked by
 * plain pointers, so a test declares those records before the ones that refer to them. Refused
 * calls report through the shared LastErrorCode and LastErrorText, which are read right after the
 * refusal. The later tests use a fixture that switches expression caching off again, since that
 * setting outlives a single record.
 */
#include "jovalin/expressions/jovalin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace {

// The node kind is checked before the cast, so operations, records and cache envelopes give
// nullptr. A null tree is accepted as well, which lets a caller pass a lookup result straight in.
const Literal* LiteralOf(const ExprTree* tree) {
  return tree && tree->NodeKind() == ExprTree::LiteralNode ? static_cast<const Literal*>(tree)
                                                           : nullptr;
}

// An unbound name or a binding that is not a literal gives -999, so no test should use -999 as a
// real value. LookupExpr also sees the chain parents, so an inherited literal counts as found.
int64_t IntOf(const Jovalin& r, const std::string& name) {
  const Literal* lit = LiteralOf(r.LookupExpr(name));
  int64_t i = -999;
  if (lit) lit->GetValue().IsIntegerValue(i);
  return i;
}

// Sorting compares bytes, so upper case comes before lower case: "B" sorts ahead of "a". Expected
// lists have to be written in that order.
std::vector<std::string> Names(const Jovalin& r) {
  Jovalin::AttrList attrs;
  r.CollectAttrs(attrs);
  std::vector<std::string> names;
  for (const auto& a : attrs) names.push_back(a.first);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Record, NamesAreCaseBlindAndKeepTheirFirstSpelling) {
  Jovalin r;
  ASSERT_TRUE(r.InsertInt("FOO", 1));
  ASSERT_TRUE(r.InsertInt("foo", 2));
  EXPECT_EQ(r.size(), 1u);
  // The second insert replaced the value but not the key, so the stored spelling is still that of
  // the first insert.
  EXPECT_EQ(Names(r), std::vector<std::string>{"FOO"});
  EXPECT_EQ(IntOf(r, "Foo"), 2);
  // The record owns this tree. An insert that freed the old binding before storing the new one
  // would leave a dangling pointer here, because old and new are the same node.
  ExprTree* bound = r.LookupExpr("foo");
  ASSERT_TRUE(r.InsertExpr("FOO", bound)) << "binding the bound tree again keeps it";
  EXPECT_EQ(IntOf(r, "foo"), 2);
  EXPECT_EQ(r.LookupOwnExpr("fOO"), r.LookupExpr("FOO"));
  // Names that the hash folds together stay apart.
  ASSERT_TRUE(r.InsertInt("a@", 3));
  // '@' is 0x40 and '`' is 0x60. They differ only in bit 0x20, the bit that also separates 'A'
  // from 'a', so a hash that folds case through that bit puts both names in one place. The name
  // comparison has to tell them apart.
  ASSERT_TRUE(r.InsertInt("a`", 4));
  EXPECT_EQ(IntOf(r, "a@"), 3);
  EXPECT_EQ(IntOf(r, "a`"), 4);
}

TEST(Record, InsertRefusesMissingNameOrExpression) {
  Jovalin r;
  // Ownership passes to the record only when the insert succeeds. After the refusal the test still
  // reads this node and deletes it itself, which would be a use after free and a double delete if
  // the record had taken it.
  Literal* lit = literal_from_integer(1);
  EXPECT_FALSE(r.InsertExpr("", lit));
  EXPECT_EQ(LastErrorCode, 261);
  EXPECT_EQ(LastErrorText, "no attribute name when inserting expression in jovalin");
  EXPECT_EQ(lit->NodeKind(), ExprTree::LiteralNode) << "the tree stays the caller's";
  delete lit;
  EXPECT_FALSE(r.InsertExpr("x", nullptr));
  EXPECT_EQ(LastErrorCode, 262);
  EXPECT_EQ(LastErrorText, "no expression when inserting attribute in jovalin");
  // A null C string is refused and not bound as an empty string, so the size below stays 0.
  EXPECT_FALSE(r.InsertCString("x", nullptr));
  EXPECT_EQ(r.size(), 0u);
}

// The typed inserts make their literal themselves: refused for want of a
// name, they must free it (the leak checker fails this test otherwise).
TEST(Record, RefusedTypedInsertsLeaveNothingBehind) {
  Jovalin r;
  EXPECT_FALSE(r.InsertString("", "text"));
  EXPECT_FALSE(r.InsertCString("", "text"));
  EXPECT_FALSE(r.InsertInt64("", 7));
  EXPECT_FALSE(r.InsertReal("", 1.5));
  EXPECT_EQ(LastErrorCode, 261);
  EXPECT_EQ(r.size(), 0u);
}

TEST(Record, TypedInsertsAsTheTransferStatisticsUseThem) {
  Jovalin r;
  EXPECT_TRUE(r.InsertString("TransferProtocol", "https"));
  EXPECT_TRUE(r.InsertCString("TransferUrl", "https://127.0.0.1/x"));
  EXPECT_TRUE(r.InsertLong("TransferHTTPStatusCode", 200));
  EXPECT_TRUE(r.InsertInt("TransferTries", 1));
  EXPECT_TRUE(r.PutReal("TransferTotalBytes", 1048576.0));
  // 5000000000 is larger than 4294967296, the number of values 32 bits can hold, so a narrowing
  // step anywhere on the way in or out would change the number read back.
  EXPECT_TRUE(r.PutInt64("TransferFileBytes", 5000000000LL));
  EXPECT_TRUE(r.PutBool("TransferSuccess", true));
  EXPECT_EQ(r.size(), 7u);

  Value v;
  std::string s;
  // The lookup uses an all lower-case name on purpose, and the value is taken by evaluating the
  // tree, not by reading the literal.
  ASSERT_TRUE(r.LookupExpr("transferprotocol")->ComputeStandalone(v));
  ASSERT_TRUE(v.IsStringValue(s));
  EXPECT_EQ(s, "https");
  EXPECT_EQ(IntOf(r, "TransferHTTPStatusCode"), 200);
  EXPECT_EQ(IntOf(r, "TransferFileBytes"), 5000000000LL);
  double real = 0;
  ASSERT_TRUE(LiteralOf(r.LookupExpr("TransferTotalBytes"))->GetValue().IsRealValue(real));
  // 1048576 is a power of two and exactly representable as a double, so comparing with plain
  // equality is sound.
  EXPECT_EQ(real, 1048576.0);
  bool b = false;
  ASSERT_TRUE(LiteralOf(r.LookupExpr("TransferSuccess"))->GetValue().IsBooleanValue(b));
  EXPECT_TRUE(b);
}

TEST(Record, InsertWithFactorKeepsItForEvaluation) {
  Jovalin r;
  // A factor scales by powers of 1024 when the literal is evaluated: 3 with K gives 3 * 1024 =
  // 3072, and 1.5 with G gives 1.5 * 1073741824. The result is read as a real even though the
  // first number went in as an integer.
  ASSERT_TRUE(r.InsertInt("mem", 3, Value::K));
  ASSERT_TRUE(r.InsertReal("disk", 1.5, Value::G));
  Value v;
  double real = 0;
  ASSERT_TRUE(r.LookupExpr("mem")->ComputeStandalone(v));
  ASSERT_TRUE(v.IsRealValue(real));
  EXPECT_EQ(real, 3072.0);
  ASSERT_TRUE(r.LookupExpr("disk")->ComputeStandalone(v));
  ASSERT_TRUE(v.IsRealValue(real));
  EXPECT_EQ(real, 1.5 * 1073741824);
}

TEST(Record, PutOverwritesALiteralInPlaceAndDropsItsFactor) {
  Jovalin r;
  ASSERT_TRUE(r.InsertInt("x", 3, Value::K));
  // The address is kept to show that the Put call reuses the node. Reading through it afterwards
  // is valid only because of that reuse; a replaced binding would leave it dangling.
  const ExprTree* before = r.LookupExpr("x");
  ASSERT_TRUE(r.PutInt64("X", 7));
  EXPECT_EQ(r.LookupExpr("x"), before) << "overwritten in place";
  // A factor left over from the old value would turn the new 7 into 7 * 1024 on evaluation.
  EXPECT_EQ(LiteralOf(before)->GetFactor(), Value::NoFactor);
  EXPECT_EQ(IntOf(r, "x"), 7);
  EXPECT_EQ(Names(r), std::vector<std::string>{"x"});

  // The length decides how much is taken, not the terminator: 2 of "abc" gives "ab". The same
  // literal also changes its type from integer to string here.
  ASSERT_TRUE(r.PutChars("x", "abc", 2));
  std::string s;
  ASSERT_TRUE(LiteralOf(r.LookupExpr("x"))->GetValue().IsStringValue(s));
  EXPECT_EQ(s, "ab");

  // A bound record is not a literal: it is replaced.
  ASSERT_TRUE(r.InsertExpr("nested", new Jovalin));
  ASSERT_TRUE(r.PutBool("nested", false));
  EXPECT_NE(LiteralOf(r.LookupExpr("nested")), nullptr);

  // The null pointer is refused whatever the length says, and the refusal comes without an empty
  // binding for "y".
  EXPECT_FALSE(r.PutChars("y", nullptr, 3));
  EXPECT_EQ(r.LookupOwnExpr("y"), nullptr) << "no binding without expression";
}

TEST(Record, DeleteMasksInheritedNamesAndReportsMissingOnes) {
  Jovalin parent, child;
  parent.InsertInt("x", 1);
  // The child only points at its parent. Locals are destroyed in reverse order of declaration, so
  // the child goes first and the link does not outlive its target.
  child.SetChainParent(&parent);
  EXPECT_EQ(IntOf(child, "x"), 1) << "parent's attributes show through";

  // The name is bound only in the parent, so there is nothing of the child's own to remove. The
  // child gets an undefined literal under that name instead, which stops the lookup before it
  // reaches the parent's value.
  ASSERT_TRUE(child.DeleteAttr("x"));
  const Literal* mask = LiteralOf(child.LookupExpr("x"));
  ASSERT_NE(mask, nullptr);
  EXPECT_NE(mask, parent.LookupExpr("x"));
  EXPECT_TRUE(mask->GetValue().IsUndefinedValue());

  // Neither the child nor its parent has this name, so there is nothing to mask. The call fails
  // and reports the name as the caller spelled it.
  EXPECT_FALSE(child.DeleteAttr("nowhere"));
  EXPECT_EQ(LastErrorCode, 264);
  EXPECT_EQ(LastErrorText, "attribute nowhere not found to be deleted");

  child.InsertInt("own", 2);
  // No parent binds "own", so no mask is needed. The binding goes away entirely and the lookup
  // gives null, unlike the masked "x" above.
  EXPECT_TRUE(child.DeleteAttr("OWN"));
  EXPECT_EQ(child.LookupExpr("own"), nullptr);
}

TEST(Record, DetachAlwaysHandsOutAnOwnedExpression) {
  Jovalin parent, child;
  parent.InsertInt("inherited", 1);
  child.SetChainParent(&parent);
  child.InsertInt("own", 2);

  // The caller owns whatever DetachAttr returns, hence the unique_ptr.
  std::unique_ptr<ExprTree> own(child.DetachAttr("own"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(child.LookupExpr("own"), nullptr);

  // The parent's tree is not the child's to give away. The caller receives an equal copy, and the
  // child masks the name with an undefined literal just as DeleteAttr does.
  std::unique_ptr<ExprTree> inherited(child.DetachAttr("inherited"));
  ASSERT_NE(inherited, nullptr);
  EXPECT_NE(inherited.get(), parent.LookupExpr("inherited")) << "a copy, not the parent's";
  EXPECT_TRUE(inherited->IsIdentical(*parent.LookupExpr("inherited")));
  EXPECT_TRUE(LiteralOf(child.LookupOwnExpr("inherited"))->GetValue().IsUndefinedValue());

  EXPECT_EQ(child.DetachAttr("nowhere"), nullptr);

  // A detached record no longer has this record as its scope.
  child.InsertExpr("sub", new Jovalin);
  // Insertion made the child the scope of this record. Detaching has to clear that pointer, since
  // the tree may now live longer than the child.
  std::unique_ptr<ExprTree> sub(child.DetachAttr("sub"));
  EXPECT_EQ(sub->ScopeRecord(), nullptr);
}

TEST(Record, NestingSetsTheScopeParent) {
  Jovalin outer;
  Jovalin* inner = new Jovalin;
  inner->InsertInt("a", 1);
  // The outer record takes ownership of the inner one here. The raw pointer stays usable only as
  // long as the binding does.
  ASSERT_TRUE(outer.InsertExpr("inner", inner));
  EXPECT_EQ(inner->ScopeRecord(), &outer);
  EXPECT_EQ(inner->LookupExpr("a")->ScopeRecord(), nullptr) << "a literal has no scope";
}

TEST(Record, RemoveAllKeepsDirtyNamesTrackingAndScope) {
  Jovalin holder, parent, r;
  r.SetScope(&holder);
  r.SetChainParent(&parent);
  // Tracking has to be on before the insert, otherwise "a" would not be recorded as changed.
  r.SetDirtyTracking(true);
  r.InsertInt("a", 1);
  // Emptying drops the attributes and the chain link together, so a caller that still needs
  // inherited values must set the chain parent again. The scope link and the record of changed
  // names survive.
  r.RemoveAll();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.GetChainParent(), nullptr);
  EXPECT_TRUE(r.IsNameDirty("A"));
  EXPECT_TRUE(r.DirtyTracking());
  EXPECT_EQ(r.ScopeRecord(), &holder);
}

TEST(Record, DirtyTracking) {
  Jovalin r;
  r.InsertInt("quiet", 1);
  EXPECT_FALSE(r.IsNameDirty("quiet")) << "tracking is off by default";
  r.SetDirtyTracking(true);
  r.PutBool("Flag", true);
  // Setting a flag to the value it already has still counts as a change. The names fold case, so
  // the set keeps one entry, under the first spelling "Flag".
  r.PutBool("flag", true);  // no change in value, still dirty
  EXPECT_TRUE(r.IsNameDirty("FLAG"));
  EXPECT_EQ(r.DirtyNames().size(), 1u);
  EXPECT_EQ(*r.DirtyNames().begin(), "Flag");
  r.DeleteAttr("flag");
  EXPECT_TRUE(r.IsNameDirty("flag")) << "deleting leaves the name dirty";
  r.SetDirtyTracking(false);
  // With tracking off this call does nothing, so the name stays dirty until tracking is on again
  // and the call is repeated.
  r.MarkNameClean("flag");
  EXPECT_TRUE(r.IsNameDirty("flag")) << "cleaning needs tracking on";
  r.SetDirtyTracking(true);
  r.MarkNameClean("FLAG");
  EXPECT_FALSE(r.IsNameDirty("flag"));
  r.InsertInt("b", 1);
  r.ClearDirtyNames();
  EXPECT_TRUE(r.DirtyNames().empty());
}

TEST(Record, ReplicateFromCopiesDeeplyAndRefusesItself) {
  Jovalin scope, parent, fallback;
  Jovalin src;
  src.SetScope(&scope);
  src.SetChainParent(&parent);
  src.SetFallbackScope(&fallback);
  src.SetDirtyTracking(true);
  src.InsertInt("a", 1);
  src.InsertString("b", "text");
  Jovalin* nested = new Jovalin;
  nested->InsertInt("n", 5);
  src.InsertExpr("rec", nested);

  Jovalin copy;
  // This attribute must be gone afterwards: replicating replaces the contents and does not merge
  // into them.
  copy.InsertInt("old", 0);
  ASSERT_TRUE(copy.ReplicateFrom(src));
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"a", "b", "rec"}));
  EXPECT_TRUE(copy.IsIdentical(src));
  EXPECT_EQ(copy.GetChainParent(), &parent);
  // ReplicateFrom carries over the links to chain parent, fallback scope and scope, plus the
  // tracking state. The linked records themselves are shared, while the attribute trees are
  // copied.
  EXPECT_EQ(copy.GetFallbackScope(), &fallback);
  EXPECT_EQ(copy.ScopeRecord(), &scope);
  EXPECT_TRUE(copy.DirtyTracking());
  EXPECT_TRUE(copy.IsNameDirty("rec"));
  const ExprTree* copiedNested = copy.LookupExpr("rec");
  EXPECT_NE(copiedNested, nested);
  // The copied nested record must point to its new holder. If it kept src as its scope, names
  // would resolve in the wrong record, and the pointer would dangle once src was gone.
  EXPECT_EQ(copiedNested->ScopeRecord(), &copy);

  // Clone hands its result to the caller. It copies the attributes but not the tracking state or
  // the fallback scope, which is where it differs from ReplicateFrom.
  std::unique_ptr<ExprTree> clone(src.Clone());
  Jovalin* cloned = static_cast<Jovalin*>(clone.get());
  EXPECT_EQ(cloned->GetFallbackScope(), nullptr) << "Clone leaves the fallback scope out";
  EXPECT_FALSE(cloned->DirtyTracking());
  EXPECT_TRUE(cloned->IsIdentical(src));

  // The self check has to come before the target is emptied, or the record would wipe its own
  // source. The names are compared afterwards to show nothing was lost.
  EXPECT_FALSE(src.ReplicateFrom(src));
  EXPECT_EQ(Names(src), (std::vector<std::string>{"a", "b", "rec"}));
  src = src;
  EXPECT_EQ(Names(src), (std::vector<std::string>{"a", "b", "rec"}));
}

TEST(Record, CopiesFromARecordNestedInTheTarget) {
  // The source dies when the target is emptied: it must be copied first.
  for (int variant = 0; variant < 2; ++variant) {
    Jovalin target;
    target.InsertInt("gone", 1);
    // The target owns this record after the insert, so both calls below destroy their own source
    // on the way. The pointer must not be used once either has run.
    Jovalin* inner = new Jovalin;
    inner->InsertInt("kept", 2);
    inner->InsertString("s", "x");
    target.InsertExpr("inner", inner);
    if (variant == 0) {
      ASSERT_TRUE(target.ReplicateFrom(*inner));
    } else {
      ASSERT_TRUE(target.ReplicateChainFrom(*inner));
    }
    EXPECT_EQ(Names(target), (std::vector<std::string>{"kept", "s"})) << variant;
    EXPECT_EQ(IntOf(target, "kept"), 2);
    // The inner record's scope was the target. Copying that link unchanged would make the target
    // its own scope, and a walk up the scopes would never end.
    EXPECT_EQ(target.ScopeRecord(), nullptr) << "no scope loop onto itself";
  }

  Jovalin target;
  Jovalin* inner = new Jovalin;
  inner->InsertInt("inner", 3);  // merging replaces the very record merged from
  inner->InsertInt("x", 4);
  target.InsertExpr("inner", inner);
  // Binding 3 under "inner" displaces the record being merged from, yet "x" must still arrive from
  // it. The merge therefore cannot depend on that record staying bound while it runs.
  ASSERT_TRUE(target.MergeFrom(*inner));
  EXPECT_EQ(IntOf(target, "inner"), 3);
  EXPECT_EQ(IntOf(target, "x"), 4);
}

TEST(Record, MergeChainTakesTheNearestRecordLast) {
  Jovalin grand, parent, child;
  grand.InsertInt("x", 0);
  grand.InsertInt("g", 7);
  parent.SetChainParent(&grand);
  parent.InsertInt("x", 1);
  child.SetChainParent(&parent);
  child.InsertInt("x", 2);

  Jovalin merged;
  // "x" is 0, 1 and 2 from the farthest record to the nearest, and the nearest one wins. "g"
  // exists only in the farthest and comes through as 7. The result is flat, with no chain link of
  // its own.
  ASSERT_TRUE(merged.MergeChainFrom(child));
  EXPECT_EQ(IntOf(merged, "x"), 2);
  EXPECT_EQ(IntOf(merged, "g"), 7);
  EXPECT_EQ(merged.GetChainParent(), nullptr);

  Jovalin onlyOwn;
  // MergeFrom takes only the record's own attributes, so "g" from the top of the chain does not
  // appear.
  ASSERT_TRUE(onlyOwn.MergeFrom(child));
  EXPECT_EQ(Names(onlyOwn), std::vector<std::string>{"x"});

  Jovalin replicated;
  replicated.InsertInt("old", 1);
  // This combines the two behaviours: the old contents go, and the whole chain is flattened into
  // the target.
  ASSERT_TRUE(replicated.ReplicateChainFrom(child));
  EXPECT_EQ(Names(replicated), (std::vector<std::string>{"g", "x"}));
  EXPECT_FALSE(replicated.ReplicateChainFrom(replicated));
}

TEST(Record, IdentityIgnoresOrderButNotExtraAttributes) {
  Jovalin a, b, c;
  a.InsertInt("x", 1);
  a.InsertString("y", "s");
  b.InsertString("Y", "s");
  b.InsertInt("X", 1);
  EXPECT_TRUE(a.IsIdentical(b));
  c.ReplicateFrom(b);
  c.InsertInt("z", 3);
  // Everything in a also matches in c, so a check running only from a to c would miss "z".
  // Comparing in both directions proves that the extra attribute counts whichever side holds it.
  EXPECT_FALSE(a.IsIdentical(c));
  EXPECT_FALSE(c.IsIdentical(a));
  Literal* lit = literal_from_integer(1);
  EXPECT_FALSE(a.IsIdentical(*lit));
  delete lit;
}

TEST(Record, PruneInheritedCopies) {
  Jovalin parent, child;
  parent.InsertInt("same", 1);
  parent.InsertInt("differs", 1);
  child.SetChainParent(&parent);
  child.SetDirtyTracking(true);
  child.InsertInt("same", 1);
  child.InsertInt("differs", 2);
  child.InsertInt("mine", 3);
  // Only "same" equals its parent's value. "differs" holds 2 against 1 and "mine" has no
  // counterpart, so both stay and the count is 1. The pruned name also leaves the dirty set.
  EXPECT_EQ(child.PruneInheritedCopies(), 1);
  EXPECT_FALSE(child.IsNameDirty("same"));
  EXPECT_EQ(child.LookupOwnExpr("same"), nullptr);
  EXPECT_EQ(IntOf(child, "same"), 1) << "the parent's binding shows again";

  // The values differ, so the binding is kept. With false as the second argument, the next call
  // removes "mine" although the parent lacks it, and a repeat fails because nothing is bound any
  // more.
  EXPECT_FALSE(child.PruneInheritedCopy("differs", true));
  EXPECT_TRUE(child.PruneInheritedCopy("mine", false)) << "the parent need not have it";
  EXPECT_FALSE(child.PruneInheritedCopy("mine", false));
  Jovalin orphan;
  orphan.InsertInt("a", 1);
  EXPECT_EQ(orphan.PruneInheritedCopies(), 0);
  // Without a chain parent nothing is pruned, even with the looser second argument.
  EXPECT_FALSE(orphan.PruneInheritedCopy("a", false));
}

TEST(Record, EnumerationAndCursor) {
  Jovalin r;
  r.InsertInt("a", 1);
  r.InsertInt("B", 2);
  r.InsertInt("c", 3);
  NameSet wanted{"b", "C", "missing"};
  Jovalin::AttrList picked;
  // The wanted names match without regard to case, and a name the record lacks is skipped, so
  // three wanted names give two results.
  r.CollectAttrsNamed(picked, wanted);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].first, "B") << "stored spelling, in the set's order";
  EXPECT_EQ(picked[1].first, "c");

  std::vector<std::string> seen;
  JovalinCursor cursor(&r);
  std::string name;
  ExprTree* expr = nullptr;
  // Current reads without moving, while Advance moves first and then reads. The first attribute
  // must therefore be taken here, or the loop would skip it.
  ASSERT_TRUE(cursor.Current(name, expr));
  seen.push_back(name);
  while (cursor.Advance(name, expr)) seen.push_back(name);
  // Running off the end clears both outputs, so a caller cannot mistake the last attribute for a
  // new one.
  EXPECT_EQ(name, "");
  EXPECT_EQ(expr, nullptr);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_FALSE(cursor.Current(name, expr));
  EXPECT_FALSE(cursor.Advance(name, expr));

  // A cursor without a record answers false at once. One built from a found position starts there
  // and not at the first attribute.
  JovalinCursor none;
  EXPECT_FALSE(none.Current(name, expr));
  EXPECT_EQ(r.FindPosition("nope"), r.end());
  JovalinCursor at(&r, r.FindPosition("b"));
  ASSERT_TRUE(at.Current(name, expr));
  EXPECT_EQ(name, "B");
}

TEST(Record, EvaluatesToItselfAndReducesToACopy) {
  Jovalin r;
  r.InsertInt("k", 2, Value::K);
  r.InsertString("s", "x");
  Value v;
  ASSERT_TRUE(r.ComputeStandalone(v));
  Jovalin* got = nullptr;
  ASSERT_TRUE(v.IsRecordValue(got));
  // The value holds a pointer to the record itself and not a copy, so it is usable only while the
  // record lives.
  EXPECT_EQ(got, &r);
  EXPECT_EQ(v.GetType(), Value::RecordValue);

  ExprTree* residual = nullptr;
  // Reduce leaves a new tree in residual that the caller must free, so it goes into a unique_ptr.
  // The literal 2 with K is folded to the real 2048.0.
  ASSERT_TRUE(r.Reduce(v, residual));
  std::unique_ptr<ExprTree> owned(residual);
  ASSERT_NE(residual, nullptr);
  ASSERT_EQ(residual->NodeKind(), ExprTree::RecordNode);
  const Jovalin* reduced = static_cast<const Jovalin*>(residual);
  double real = 0;
  ASSERT_TRUE(LiteralOf(reduced->LookupExpr("k"))->GetValue().IsRealValue(real));
  EXPECT_EQ(real, 2048.0) << "the factor was applied";
}

TEST(Record, Version) {
  int32_t major = 0, minor = 0, patch = 0;
  // Numbers and text are checked separately, so a version change has to update both expectations.
  VersionNumbers(major, minor, patch);
  EXPECT_EQ(major, 9);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(patch, 20);
  std::string text;
  VersionText(text);
  EXPECT_EQ(text, "9.0.20");
}

// Text inserts read the old syntax through the classic parser.
class TextInsert : public ::testing::Test {
 protected:
  // The caching switch is static and would carry over into later tests. TearDown runs even when a
  // failed ASSERT leaves a test early, so the switch is reset in that case too.
  void TearDown() override { Jovalin::EnableExprCaching(false); }
  static std::string TextOf(const Jovalin& r, const std::string& name) {
    // Only the record's own binding is looked at. The marker text keeps an unbound name apart from
    // any real expression text.
    const ExprTree* tree = r.LookupOwnExpr(name);
    if (!tree) return "<unbound>";
    std::string s;
    JovalinUnParser().Unparse(s, tree);
    return s;
  }
};

TEST_F(TextInsert, AssignmentLinesSplitIntoNameAndExpression) {
  Jovalin r;
  ASSERT_TRUE(r.InsertAssignmentText("  Rank = 1 + 2"));
  EXPECT_EQ(TextOf(r, "Rank"), "1 + 2");
  // The tab stays in the name, so this binds a second attribute next to "Rank" and does not
  // overwrite it.
  ASSERT_TRUE(r.InsertAssignmentText("Rank\t= 1"));
  EXPECT_EQ(TextOf(r, "Rank\t"), "1") << "only blanks are trimmed from the name";
  ASSERT_TRUE(r.InsertAssignmentText(std::string("\xA0x = 3")));
  EXPECT_EQ(TextOf(r, "\xA0x"), "3") << "bytes above 127 are not white space";
  // The text handed over contains the bytes c:\temp\n between quotes. In the old syntax \t and \n
  // are not turned into a tab and a newline.
  ASSERT_TRUE(r.InsertAssignmentText("Path = \"c:\\temp\\n\""));
  std::string path;
  ASSERT_TRUE(r.ComputeAttrString("Path", path));
  EXPECT_EQ(path, "c:\\temp\\n") << "old syntax: a backslash is an ordinary byte";
  // These cover an unclosed quoted name, a missing equals sign, an empty name, a name of blanks
  // only, and empty text.
  for (const char* bad : {"'Rank = 1", "Rank 1", "= 1", "   = 1", ""}) {
    EXPECT_FALSE(r.InsertAssignmentText(bad)) << bad;
  }
  EXPECT_FALSE(r.InsertAssignmentText(static_cast<const char*>(nullptr)));
}

TEST_F(TextInsert, ParseFailuresBindNothing) {
  Jovalin r;
  // The error state is shared between tests, so it is cleared first. Otherwise a 282 left by an
  // earlier test could satisfy the check below.
  RecordError(0, "");
  EXPECT_FALSE(r.InsertExprText("x", "(1"));
  EXPECT_EQ(LastErrorCode, 282);
  EXPECT_FALSE(r.InsertExprText("", "1"));
  EXPECT_EQ(r.size(), 0u);
  // A text insert takes the expression at the start of the text; the
  // C-string form demands that the whole text be one expression.
  EXPECT_TRUE(r.InsertExprText("x", "1 )"));
  EXPECT_EQ(TextOf(r, "x"), "1");
  EXPECT_FALSE(r.InsertExprCString("y", "1 )"));
  EXPECT_EQ(LastErrorCode, 282);
  EXPECT_EQ(TextOf(r, "y"), "<unbound>");
  ASSERT_TRUE(r.InsertExprCString("y", "a.b"));
  EXPECT_EQ(TextOf(r, "y"), "a.b");
}

// A plain string or count is made without the parser: every text must come
// out as the parser makes it (kind, type, factor, text), whether it takes
// that way or not.
TEST_F(TextInsert, PlainLiteralsComeOutAsTheParserMakesThem) {
  // The list mixes texts that are plain with near misses. The shorter run of nines fits a signed
  // 64-bit integer, while the longer one exceeds the maximum of 9223372036854775807. Leading
  // zeros, a sign, a factor, escapes, a second string or trailing text also each have to match the
  // parser.
  for (const std::string text : {"\"localhost:4467:1797293650:0\"",
                                 "\"\"",
                                 "\"a b\"",
                                 "60021",
                                 "0",
                                 "999999999999999999",
                                 "9999999999999999999",
                                 "007",
                                 "-5",
                                 "1K",
                                 "\"a\\\"b\"",
                                 "\"c:\\temp\\\"",
                                 "\"tab\there\"",
                                 "\"caf\xC3\xA9\"",
                                 "\"a\" \"b\"",
                                 "\"a\" + 1",
                                 "\"unclosed",
                                 "\"",
                                 "1 )",
                                 "12 ",
                                 " 12",
                                 "\"x\"\n"}) {
    JovalinParser parser;
    // The reference parser is set up as InsertExprText reads text: old syntax, and content after
    // the first expression is allowed.
    parser.SetOldSyntax(true);
    std::unique_ptr<ExprTree> parsed(parser.ParseExprString(text, /*wholeText=*/false));
    Jovalin r;
    // Insert and parser must also agree on failure. When both refuse, there is no tree to compare
    // and the loop moves on.
    ASSERT_EQ(r.InsertExprText("a", text), parsed != nullptr) << text;
    if (!parsed) continue;
    const ExprTree* made = r.LookupOwnExpr("a");
    ASSERT_EQ(made->NodeKind(), parsed->NodeKind()) << text;
    std::string parsed_text;
    JovalinUnParser().Unparse(parsed_text, parsed.get());
    EXPECT_EQ(TextOf(r, "a"), parsed_text) << text;
    if (const Literal* literal = LiteralOf(made)) {
      // The kinds were asserted equal above, so this cannot be null when the inserted tree is a
      // literal.
      const Literal* expected = LiteralOf(parsed.get());
      EXPECT_EQ(literal->GetValue().GetType(), expected->GetValue().GetType()) << text;
      EXPECT_EQ(literal->GetFactor(), expected->GetFactor()) << text;
    }
  }
}

// The record's side of caching: equal texts under one name share one tree,
// a deferred insert parses on first use, quoted names and C-string inserts
// never go through the cache.
TEST_F(TextInsert, CachingSharesTreesOfEqualTexts) {
  Jovalin::EnableExprCaching(true);
  Jovalin first, second;
  ASSERT_TRUE(first.InsertExprText("Rank", "a + 1"));
  ASSERT_TRUE(second.InsertExprText("rank", "a + 1"));
  const ExprTree* one = first.LookupOwnExpr("Rank");
  const ExprTree* two = second.LookupOwnExpr("Rank");
  ASSERT_EQ(one->NodeKind(), ExprTree::EnvelopeNode);
  ASSERT_EQ(two->NodeKind(), ExprTree::EnvelopeNode);
  // Comparing the addresses inside the envelopes shows one shared tree, which equal text alone
  // would not prove.
  EXPECT_EQ(CachedExprEnvelope::Materialize(static_cast<const CachedExprEnvelope&>(*one)),
            CachedExprEnvelope::Materialize(static_cast<const CachedExprEnvelope&>(*two)));

  ASSERT_TRUE(first.InsertExprText("Later", "b * 2", /*deferred=*/true));
  EXPECT_EQ(first.LookupOwnExpr("Later")->NodeKind(), ExprTree::EnvelopeNode);
  // Unparsing needs the real tree, so this is the first use that makes the deferred text get
  // parsed.
  EXPECT_EQ(TextOf(first, "Later"), "b * 2");

  ASSERT_TRUE(first.InsertExprText("'q", "1"));
  EXPECT_EQ(first.LookupOwnExpr("'q")->NodeKind(), ExprTree::LiteralNode);
  ASSERT_TRUE(first.InsertExprCString("c", "3"));
  EXPECT_EQ(first.LookupOwnExpr("c")->NodeKind(), ExprTree::LiteralNode);
}

}  // namespace
}  // namespace jovalin
