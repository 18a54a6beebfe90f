// The match record: one-way and symmetric tests in strict and lenient mode,
// installing and detaching sides, aliases, and the requirements rewrite.
#include "jovalin/records/match.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/parser.h"
#include "tree_builders.h"

namespace jovalin {
namespace {

using quarlo_test::Text;

// The caller owns the record that comes back: the tests hand it to a match, keep it in a
// unique_ptr or delete it. A text that does not parse is reported here, but EXPECT_NE does not
// stop the test, so the null still goes on to the caller.
Jovalin* Parse(const char* text) {
  Jovalin* record = JovalinParser().ParseRecordText(text, true);
  EXPECT_NE(record, nullptr) << text;
  return record;
}

// Counts the records of this kind that were destroyed.
struct Counted : Jovalin {
  static int deaths;
  ~Counted() override { ++deaths; }
};
// The count carries over from one test to the next, so a test that uses it sets it to zero first.
int Counted::deaths = 0;

// The lenient setting is switched by a static call and outlives a test. TearDown runs after a
// failed assertion too, so later tests start in strict mode again.
class Lenient : public ::testing::Test {
 protected:
  void TearDown() override { Jovalin::SetLenientSemantics(false); }
};

// Against kMachine both conditions hold: the Arch strings are equal and 4096 >= 2048. Rank is 4096
// / 1024 = 4.
const char kJob[] =
    "[Requirements = target.Arch == \"X86_64\" && target.Memory >= my.RequestMemory;"
    " RequestMemory = 2048; Rank = target.Memory / 1024]";
// The unqualified Memory is this record's own, so against kJob the test reads 2048 <= 4096.
const char kMachine[] =
    "[Arch = \"X86_64\"; Memory = 4096; Requirements = other.RequestMemory <= Memory; Rank = 7]";

TEST_F(Lenient, OneWayAndSymmetricTests) {
  struct Case {
    const char* left;
    const char* right;
    bool lenient;
    // rightMatchesLeft is decided by the left record's Requirements and leftMatchesRight by the
    // right one's; symmetric needs both. In the third row the job asks for 2048 and the machine
    // has 1024, so only leftMatchesRight holds.
    bool symmetric, rightMatchesLeft, leftMatchesRight;
  };
  // A side without Requirements accepts nothing. Integers such as 1 and 2 count as true in both
  // roles, but 1.0 does so only in lenient mode. An unqualified Memory that its own record lacks
  // is found in the other record only in lenient mode. In the last row target.Requirements is
  // evaluated in the right record, where my.x is true.
  const Case cases[] = {
      {kJob, kMachine, false, true, true, true},
      {kJob, kMachine, true, true, true, true},
      {kJob, "[Arch = \"X86_64\"; Memory = 1024; Requirements = true]", false, false, false, true},
      {"[Requirements = other.Memory > 1]", "[Memory = 2]", false, false, true, false},
      {"[Requirements = other.Memory > 1]", "[Requirements = 1]", false, false, false, true},
      {"[Requirements = 1]", "[Requirements = 2]", false, false, true, true},
      {"[Requirements = 1.0]", "[Requirements = true]", false, false, false, true},
      {"[Requirements = 1.0]", "[Requirements = true]", true, true, true, true},
      {"[Requirements = Memory > 1]", "[Memory = 2; Requirements = true]", false, false, false,
       true},
      {"[Requirements = Memory > 1]", "[Memory = 2; Requirements = true]", true, true, true, true},
      {"[Requirements = target.Requirements]", "[Requirements = my.x; x = true]", false, true, true,
       true},
  };
  for (const Case& c : cases) {
    // Set for each row, before the match is built, because a strict row can follow a lenient one.
    Jovalin::SetLenientSemantics(c.lenient);
    MatchJovalin match(Parse(c.left), Parse(c.right));
    const std::string label = std::string(c.left) + " / " + c.right + (c.lenient ? " lenient" : "");
    EXPECT_EQ(match.TestSymmetricMatch(), c.symmetric) << label;
    EXPECT_EQ(match.TestRightMatchesLeft(), c.rightMatchesLeft) << label;
    EXPECT_EQ(match.TestLeftMatchesRight(), c.leftMatchesRight) << label;
  }
}

TEST(Match, RankValuesAndDefaults) {
  std::unique_ptr<MatchJovalin> match(MatchJovalin::MakePair(Parse(kJob), Parse(kMachine)));
  ASSERT_TRUE(match);
  int64_t rank = 0;
  EXPECT_TRUE(match->ComputeAttrInt64("leftRankValue", rank));
  EXPECT_EQ(rank, 4);
  // The same variable is used again; it holds 4 from the left side, so a 7 can only come from this
  // call.
  EXPECT_TRUE(match->ComputeAttrInt64("rightRankValue", rank));
  EXPECT_EQ(rank, 7);

  // A match built without records gets an empty record on each side, not null. With no
  // Requirements on either side the symmetric test is false.
  MatchJovalin empty;
  ASSERT_NE(empty.GetLeft(), nullptr);
  ASSERT_NE(empty.GetRight(), nullptr);
  EXPECT_EQ(empty.GetLeft()->size(), 0u);
  EXPECT_FALSE(empty.TestSymmetricMatch());
  // Scopes are nested in three levels: the record, the context of its side, then the match itself.
  EXPECT_EQ(empty.GetLeft()->GetScopeParent(), empty.GetLeftCtx());
  EXPECT_EQ(empty.GetLeftCtx()->GetScopeParent(), &empty);
}

TEST(Match, DetachGivesTheRecordBackWithItsScope) {
  Jovalin holder;
  Jovalin* left = Parse("[Requirements = true]");
  holder.InsertExpr("inner", left);
  holder.DetachAttr("inner");  // left now has no scope parent
  // Gives the record a scope parent from outside the match. Installing it puts the side's context
  // in that place, so the match has to remember holder and put it back on detaching.
  left->SetScope(&holder);
  MatchJovalin match(left, Parse("[Requirements = true]"));
  EXPECT_TRUE(match.TestSymmetricMatch());
  Jovalin* back = match.DetachLeft();
  ASSERT_EQ(back, left);
  EXPECT_EQ(back->GetScopeParent(), &holder);
  EXPECT_EQ(match.GetLeft(), nullptr);
  Value v;
  // The evaluation itself still succeeds. Its value is undefined, which the symmetric test below
  // turns into false.
  ASSERT_TRUE(match.ComputeAttr("rightMatchesLeft", v));
  EXPECT_TRUE(v.IsUndefinedValue()) << "LEFT.Requirements is gone";
  EXPECT_FALSE(match.TestSymmetricMatch());
  EXPECT_EQ(match.DetachLeft(), nullptr);
  // Detaching passed ownership back, so the match's destructor no longer deletes this record.
  delete back;
}

TEST(Match, InstallingDeletesOnlyWhatItReplaces) {
  Counted::deaths = 0;
  auto* first = new Counted;
  auto* second = new Counted;
  MatchJovalin match(first, second);

  // The pointer is already on this side. Deleting the old record before storing the new one would
  // leave the match with a dead record.
  EXPECT_TRUE(match.SetLeft(first)) << "installed there already";
  EXPECT_EQ(Counted::deaths, 0);
  EXPECT_TRUE(match.InitPair(first, second)) << "starting over with the same records";
  EXPECT_EQ(Counted::deaths, 0);
  EXPECT_EQ(match.GetLeft(), first);
  EXPECT_EQ(match.GetRight(), second);
  // Both records are still in use after the exchange, so neither may be deleted, and each must get
  // the context of its new side as scope parent.
  EXPECT_TRUE(match.InitPair(second, first)) << "the two sides exchanged";
  EXPECT_EQ(Counted::deaths, 0);
  EXPECT_EQ(match.GetLeft(), second);
  EXPECT_EQ(first->GetScopeParent(), match.GetRightCtx());

  // A record sits on one side at a time: second leaves the left side empty and replaces first,
  // which is the one death counted.
  EXPECT_TRUE(match.SetRight(second)) << "moves from the left side";
  EXPECT_EQ(Counted::deaths, 1) << "the record on the right is replaced";
  EXPECT_EQ(match.GetRight(), second);
  EXPECT_EQ(match.GetLeft(), nullptr);
  EXPECT_EQ(second->GetScopeParent(), match.GetRightCtx());

  auto* third = new Counted;
  EXPECT_TRUE(match.SetLeft(third));
  // Installing null deletes the record on that side, here third, and brings the count to two.
  EXPECT_TRUE(match.SetLeft(nullptr));
  EXPECT_EQ(Counted::deaths, 2);
  EXPECT_TRUE(match.SetLeft(nullptr)) << "an empty side stays empty";

  Jovalin* same = Parse("[Requirements = other.x == 1; x = 1]");
  // One record cannot be owned by both sides, so the right one gets a copy. The left side was
  // empty and second was on the right, so exactly one more Counted dies, the third.
  EXPECT_TRUE(match.InitPair(same, same)) << "the right side gets a copy";
  EXPECT_EQ(Counted::deaths, 3);
  EXPECT_NE(match.GetRight(), same);
  EXPECT_TRUE(match.TestSymmetricMatch());
}

TEST_F(Lenient, FallbackScopesFollowTheSides) {
  Jovalin::SetLenientSemantics(true);
  MatchJovalin match(Parse("[a = 1]"), Parse("[b = 2]"));
  EXPECT_EQ(match.GetLeft()->GetFallbackScope(), match.GetRight());
  EXPECT_EQ(match.GetRight()->GetFallbackScope(), match.GetLeft());
  std::unique_ptr<Jovalin> left(match.DetachLeft());
  // Both links must go. The detached record may outlive the match, and the right one would
  // otherwise keep pointing at a record it no longer shares a match with.
  EXPECT_EQ(left->GetFallbackScope(), nullptr);
  EXPECT_EQ(match.GetRight()->GetFallbackScope(), nullptr);
}

TEST(Match, Aliases) {
  MatchJovalin match(Parse("[x = 5; Requirements = true]"),
                     Parse("[Requirements = slot.x == 5 && machine.y == 6; y = 6]"));
  match.BindLeftAlias("job");
  // Binding the same alias again in another case must leave it bound; names are compared without
  // regard to case.
  match.BindLeftAlias("Job");
  EXPECT_NE(match.GetLeftCtx()->LookupOwnExpr("job"), nullptr);
  match.BindLeftAlias("slot");
  match.BindRightAlias("machine");
  // A side has one alias at a time, so slot has displaced job. An alias is bound in both contexts,
  // which lets either record use it.
  for (Jovalin* ctx : {match.GetLeftCtx(), match.GetRightCtx()}) {
    EXPECT_EQ(ctx->LookupOwnExpr("job"), nullptr);
    EXPECT_NE(ctx->LookupOwnExpr("slot"), nullptr);
    EXPECT_NE(ctx->LookupOwnExpr("machine"), nullptr);
  }
  // From the right record, slot.x is the left side's 5 and machine.y is its own 6.
  EXPECT_TRUE(match.TestLeftMatchesRight());
  match.BindRightAlias("");
  EXPECT_EQ(match.GetRightCtx()->LookupOwnExpr("machine"), nullptr);
  // With machine unbound, machine.y has no value, so the conjunction cannot be true.
  EXPECT_FALSE(match.TestLeftMatchesRight());
}

TEST(Match, CloneIsAPlainRecord) {
  MatchJovalin match(Parse("[a = 1]"), Parse("[b = 2]"));
  std::unique_ptr<ExprTree> copy(match.Clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(dynamic_cast<MatchJovalin*>(copy.get()), nullptr);
  Jovalin* record = static_cast<Jovalin*>(copy.get());
  const ExprTree* left = record->LookupOwnExpr("LEFT");
  ASSERT_NE(left, nullptr);
  // The copy has a LEFT record of its own, equal in content, so the clone and the match can be
  // destroyed independently.
  EXPECT_NE(left, match.GetLeft());
  EXPECT_TRUE(left->IsIdentical(*match.GetLeft()));
}

TEST(RequirementsRewrite, ReducesAgainstTheRecordAndRestores) {
  std::unique_ptr<Jovalin> d(Parse("[Requirements = target.Memory > Memory; Memory = 4]"));
  // Copied first, because the rewrite replaces the expression in the record.
  std::unique_ptr<ExprTree> before(d->LookupExpr("Requirements")->Clone());
  std::string error;
  ASSERT_TRUE(MatchJovalin::OptimizeLeftSide(d.get(), &error, "job", "machine")) << error;
  // Memory is the record's own and folds to 4. The other side is unknown here, so target.Memory
  // stays, spelled as a path from the root, where a match keeps its RIGHT record.
  EXPECT_EQ(Text(d->LookupOwnExpr("Requirements")), ".RIGHT.Memory > 4");
  ASSERT_NE(d->LookupOwnExpr("UnoptimizedRequirements"), nullptr);
  EXPECT_TRUE(d->LookupOwnExpr("UnoptimizedRequirements")->IsIdentical(*before));
  // These names are bound only while the rewrite runs; left behind, they would make a second
  // rewrite refuse the record.
  for (const char* gone : {"target", "other", "job", "machine", "my"}) {
    EXPECT_EQ(d->LookupOwnExpr(gone), nullptr) << gone;
  }
  // Requirements, Memory and UnoptimizedRequirements.
  EXPECT_EQ(d->size(), 3u);

  // The rewritten record matches as the original did.
  MatchJovalin match(d.release(), Parse("[Memory = 8; Requirements = true]"));
  EXPECT_TRUE(match.TestRightMatchesLeft());
  Jovalin* back = match.DetachLeft();
  ASSERT_TRUE(MatchJovalin::RestoreRequirements(back));
  EXPECT_TRUE(back->LookupOwnExpr("Requirements")->IsIdentical(*before));
  EXPECT_EQ(back->LookupOwnExpr("UnoptimizedRequirements"), nullptr);
  EXPECT_TRUE(MatchJovalin::RestoreRequirements(back)) << "nothing to restore";
  delete back;

  // On this side other and the left alias job both lead to .LEFT, while the record's own Cpus
  // folds to 2.
  std::unique_ptr<Jovalin> right(Parse("[Requirements = other.Cpus >= Cpus && job.x; Cpus = 2]"));
  ASSERT_TRUE(MatchJovalin::OptimizeRightSide(right.get(), &error, "job", ""));
  EXPECT_EQ(Text(right->LookupOwnExpr("Requirements")), ".LEFT.Cpus >= 2 && .LEFT.x");
}

TEST(RequirementsRewrite, Refusals) {
  const std::string refused =
      "Optimization of matchmaking requirements failed, because ad already contains one of my, "
      "target, other, or UnoptimizedRequirements.";
  struct Case {
    const char* record;
    const char* leftAlias;
    std::string error;
  };
  // The names are matched without regard to case, as MY and Job show, and a caller's alias is
  // refused just like the fixed names when the record already has it.
  const Case cases[] = {
      {"[Requirements = true; target = 1]", "", refused},
      {"[Requirements = true; MY = 1]", "", refused},
      {"[Requirements = true; UnoptimizedRequirements = 1]", "", refused},
      {"[Requirements = true; Job = 1]", "job", refused},
      {"[Rank = 1]", "", "No requirements found in ad to be optimized."},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Jovalin> d(Parse(c.record));
    // A refusal must come before any change, so the record is compared with this copy afterwards.
    std::unique_ptr<ExprTree> before(d->Clone());
    std::string error;
    EXPECT_FALSE(MatchJovalin::OptimizeLeftSide(d.get(), &error, c.leftAlias, "")) << c.record;
    EXPECT_EQ(error, c.error) << c.record;
    EXPECT_TRUE(d->IsIdentical(*before)) << "unchanged: " << c.record;
  }
  std::unique_ptr<Jovalin> parent(Parse("[other = 1]"));
  std::unique_ptr<Jovalin> child(Parse("[Requirements = true]"));
  child->SetChainParent(parent.get());
  // The error text is optional: null is accepted even when the rewrite refuses.
  EXPECT_FALSE(MatchJovalin::OptimizeLeftSide(child.get(), nullptr, "", ""))
      << "the chained parent counts";
}

// The rewrite binds copies: an expression the chained parent owns is never
// bound under a second name.
TEST(RequirementsRewrite, ChainedParentKeepsItsOwnExpression) {
  std::unique_ptr<Jovalin> parent(Parse("[Requirements = target.x > 1]"));
  const ExprTree* parentRequirements = parent->LookupOwnExpr("Requirements");
  // The child has no attributes of its own, so the rewrite finds Requirements through the chain.
  std::unique_ptr<Jovalin> child(new Jovalin);
  child->SetChainParent(parent.get());
  ASSERT_TRUE(MatchJovalin::OptimizeLeftSide(child.get(), nullptr, "", ""));
  EXPECT_EQ(parent->LookupOwnExpr("Requirements"), parentRequirements);
  EXPECT_EQ(parent->size(), 1u);
  const ExprTree* saved = child->LookupOwnExpr("UnoptimizedRequirements");
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(saved, parentRequirements);
  EXPECT_TRUE(saved->IsIdentical(*parentRequirements));
  ASSERT_TRUE(MatchJovalin::RestoreRequirements(child.get()));
  // Restoring gives the child its own copy; the parent's expression is not moved into it.
  EXPECT_NE(child->LookupOwnExpr("Requirements"), parentRequirements);
  // The child goes first. Had it shared the parent's expression, the parent would now hold a
  // deleted tree.
  child.reset();
  EXPECT_EQ(parent->LookupOwnExpr("Requirements"), parentRequirements);
}

}  // namespace
}  // namespace jovalin
