// Expressions with a target, constraints, matches and record comparison.
#include "quarlo_utils/records/matching/compat_jovalin_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using jovalin::Jovalin;
using recordtest::expr_of;
using recordtest::record_of;

// Fixture shared by three suites through aliases, so that the test names tell the topics apart.
// The match record, the constraint cache and the candidate matching state outlive a single test.
// They are reset before each one, and exact expectations such as a parse count of 1 after the
// first text depend on that.
class RecordQuestions : public testing::Test {
 protected:
  void SetUp() override {
    reset_shared_match_record_for_tests();
    reset_constraint_cache_for_tests();
    reset_candidate_matching_for_tests();
  }
  // Lenient semantics is a static switch on Jovalin. Setting it back here rather than in the test
  // body also covers a test that leaves early through a failed ASSERT.
  void TearDown() override {
    Jovalin::SetLenientSemantics(false);
    reset_shared_match_record_for_tests();
  }
};

using ExprWithTarget = RecordQuestions;

// The expressions live in a third record, holder, which has neither Cpus nor Memory. Any value
// found must therefore come from the two records passed in.
TEST_F(ExprWithTarget, TargetReachableAndTreeScopeGivenBack) {
  auto holder = record_of("[Sum = target.Memory + Cpus; Named = job.Cpus + machine.Memory]");
  auto record = record_of("[Cpus = 2]");
  auto target = record_of("[Memory = 10]");
  jovalin::ExprTree* sum = holder->LookupExpr("Sum");
  jovalin::Value v;
  int64_t i = 0;
  // Unqualified Cpus resolves in record (2) and target.Memory in the other record (10), which
  // gives 12.
  EXPECT_TRUE(evaluate_expr_with_target(sum, record.get(), target.get(), v));
  EXPECT_TRUE(v.IsIntegerValue(i));
  EXPECT_EQ(i, 12);
  // The call borrows three things: the tree's scope, the shared match record and the scope parent
  // of record. All must be back as they were, or a later lookup through them would reach the wrong
  // record.
  EXPECT_EQ(sum->ScopeRecord(), holder.get());
  EXPECT_FALSE(shared_match_record_in_use());
  EXPECT_EQ(record->GetScopeParent(), nullptr);

  // The two trailing names are aliases for the sides: job is record (Cpus 2) and machine is target
  // (Memory 10), so the sum is 12 again.
  EXPECT_TRUE(evaluate_expr_with_target(holder->LookupExpr("Named"), record.get(), target.get(), v,
                                        "job", "machine"));
  EXPECT_TRUE(v.IsIntegerValue(i));
  EXPECT_EQ(i, 12);

  // The record as its own target: the match record is never taken, so the
  // call works while someone else holds it.
  auto a = record_of("[]");
  auto b = record_of("[]");
  acquire_shared_match_record(a.get(), b.get(), "", "");
  auto own = expr_of("Cpus * 3");
  EXPECT_TRUE(evaluate_expr_with_target(own.get(), record.get(), record.get(), v));
  EXPECT_TRUE(v.IsIntegerValue(i));
  EXPECT_EQ(i, 6);
  release_shared_match_record();

  // A missing tree or a missing record gives false, whether or not a target is passed.
  EXPECT_FALSE(evaluate_expr_with_target(nullptr, record.get(), nullptr, v));
  EXPECT_FALSE(evaluate_expr_with_target(own.get(), nullptr, nullptr, v));
}

using ConstraintText = RecordQuestions;

// Follows the parse count and the log together: the count shows which texts were kept, the log
// shows which calls failed and why.
TEST_F(ConstraintText, ParsedOnceAndEveryFailureLogged) {
  quarlo_test::LogCapture log;
  auto record = record_of("[Cpus = 2; Loop = Loop]");
  EXPECT_TRUE(eval_constraint_text(record.get(), "Cpus == 2"));
  EXPECT_TRUE(eval_constraint_text(record.get(), "Cpus == 2"));
  // The second call with the same text reuses the kept parse, so two calls cost one parse. The new
  // text below brings the count to 2 although its answer is false.
  EXPECT_EQ(constraint_parse_count(), 1);
  EXPECT_FALSE(eval_constraint_text(record.get(), "Cpus == 3"));
  EXPECT_EQ(constraint_parse_count(), 2);

  EXPECT_FALSE(eval_constraint_text(record.get(), "Cpus =="));
  EXPECT_FALSE(eval_constraint_text(record.get(), "Cpus =="));
  EXPECT_EQ(constraint_parse_count(), 4);  // a bad text is not kept
  // Loop refers to itself, so it parses but cannot be evaluated. The string literal after it does
  // evaluate, but to no truth value, and so gets a different message.
  EXPECT_FALSE(eval_constraint_text(record.get(), "Loop"));
  EXPECT_FALSE(eval_constraint_text(record.get(), "\"text\""));
  const std::vector<std::string> expected = {
      "can't parse constraint: Cpus ==", "can't parse constraint: Cpus ==",
      "can't evaluate constraint: Loop", "constraint (\"text\") does not evaluate to bool"};
  // The whole log is compared, so it also proves that the true constraints and the plainly false
  // "Cpus == 3" logged nothing. The bad text appears twice, once per call.
  EXPECT_EQ(log.lines(), expected);
}

// With Cpus = 2 the constraint yields the integer 1, not a boolean, so the answer depends on the
// semantics in force.
TEST_F(ConstraintText, IntegerOneIsTrueOnlyWhenLenient) {
  quarlo_test::LogCapture log;
  auto record = record_of("[Cpus = 2]");
  EXPECT_FALSE(eval_constraint_text(record.get(), "Cpus - 1"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"constraint (Cpus - 1) does not evaluate to bool"});
  // The same text was already evaluated under strict rules. The answer has to follow the switch at
  // the time of the call, not an earlier result.
  Jovalin::SetLenientSemantics(true);
  EXPECT_TRUE(eval_constraint_text(record.get(), "Cpus - 1"));
  auto tree = expr_of("Cpus - 1");
  EXPECT_TRUE(eval_constraint_bool(record.get(), tree.get()));
  Jovalin::SetLenientSemantics(false);
  // One tree object gives true under lenient rules and false under strict ones, so no verdict may
  // be stored with the tree.
  EXPECT_FALSE(eval_constraint_bool(record.get(), tree.get()));
  // A null record gives false even for the constraint "true", and so does a null text.
  EXPECT_FALSE(eval_constraint_text(nullptr, "true"));
  EXPECT_FALSE(eval_constraint_text(record.get(), nullptr));
}

using Matching = RecordQuestions;

// The first three rows match and the last four fail. Type names compare without regard to case
// ("Machine" and "machine"), and "any" accepts a Job. A type mismatch fails even when Requirements
// is true, and so does a TargetType facing a record that has no MyType.
TEST_F(Matching, OneWayMatchChecksTypesThenRequirements) {
  struct Case {
    const char* my;
    const char* other;
    bool matches;
  } cases[] = {
      {"[TargetType = \"Machine\"; Requirements = target.Cpus > 1]",
       "[MyType = \"machine\"; Cpus = 2]", true},
      {"[TargetType = \"any\"; Requirements = true]", "[MyType = \"Job\"]", true},
      {"[Requirements = true]", "[Cpus = 1]", true},  // both types absent
      {"[TargetType = \"Machine\"; Requirements = true]", "[MyType = \"Job\"]", false},
      {"[TargetType = \"Machine\"; Requirements = true]", "[]", false},
      {"[Requirements = target.Cpus > 1]", "[Cpus = 1]", false},
      {"[Cpus = 1]", "[Cpus = 1]", false},  // no requirements
  };
  for (const Case& c : cases) {
    auto my = record_of(c.my);
    auto other = record_of(c.other);
    EXPECT_EQ(is_one_way_match(my.get(), other.get()), c.matches) << c.my << " " << c.other;
    // Checked for failing rows too: a match that stops early at the types must leave the shared
    // record free for the next row.
    EXPECT_FALSE(shared_match_record_in_use());
  }
}

// The same record stands on both sides, so my and target both need a Cpus to compare: 2 == 2. It
// is nested in outer on purpose, which gives it a scope parent that the match could lose.
TEST_F(Matching, ARecordMatchedWithItselfMeetsACopy) {
  auto outer = record_of(
      "[R = [MyType = \"Job\"; TargetType = \"Job\"; Cpus = 2;"
      " Requirements = target.Cpus == my.Cpus]]");
  Jovalin* record = nullptr;
  ASSERT_TRUE(outer->LookupExpr("R")->AsJovalin(&record));
  EXPECT_TRUE(is_one_way_match(record, record));
  EXPECT_TRUE(is_symmetric_match(record, record));
  EXPECT_EQ(record->GetScopeParent(), outer.get());
  // MyType, TargetType, Cpus and Requirements: matching left no helper attribute behind.
  EXPECT_EQ(record->size(), 4u);

  auto other = record_of("[Cpus = 2; Requirements = false]");
  EXPECT_FALSE(is_symmetric_match(record, other.get()));
  EXPECT_FALSE(is_one_way_match(record, other.get()));  // MyType differs
  EXPECT_FALSE(is_symmetric_match(nullptr, other.get()));
}

// Candidates are dealt to slots by index modulo the slot count, and the output lists slot after
// slot. With ten candidates and 3 slots that is 0 3 6 9, then 1 4 7, then 2 5 8.
TEST_F(Matching, CandidatesAreTestedOnceAndGroupedBySlot) {
  auto outer = record_of("[Nested = [Id = 100; Requirements = true]]");
  std::vector<std::unique_ptr<Jovalin>> owned;
  std::vector<Jovalin*> candidates;
  for (int id = 0; id < 10; ++id) {
    owned.push_back(record_of("[Id = " + std::to_string(id) + "; Requirements = true]"));
    candidates.push_back(owned.back().get());
  }
  auto request = record_of("[Requirements = target.Id >= 0]");

  // Output starts with one entry already in it, to show that matches are appended after what the
  // caller had there.
  Jovalin* marker = owned[9].get();
  std::vector<Jovalin*> output{marker};
  EXPECT_TRUE(match_candidates(request.get(), candidates, output, 3, false));
  std::vector<int> ids;
  for (size_t i = 1; i < output.size(); ++i) {
    // Starting from -1 makes a missing Id show up in the list instead of repeating the previous
    // value.
    int32_t id = -1;
    output[i]->ComputeAttrInt("Id", id);
    ids.push_back(id);
  }
  EXPECT_EQ(output.front(), marker);
  EXPECT_EQ(ids, (std::vector<int>{0, 3, 6, 9, 1, 4, 7, 2, 5, 8}));
  for (Jovalin* c : candidates) EXPECT_EQ(c->GetScopeParent(), nullptr);

  // Half: only the request's requirements; a nested candidate keeps its scope.
  auto picky = record_of("[Requirements = target.Id % 2 == 1]");
  // All ten candidates now refuse any partner, so a match below can come only from ignoring their
  // side.
  for (auto& c : owned) c->InsertExprCString("Requirements", "false");
  Jovalin* nested = nullptr;
  ASSERT_TRUE(outer->LookupExpr("Nested")->AsJovalin(&nested));
  candidates.push_back(nested);
  output.clear();
  // Odd ids pass: 1, 3, 5, 7 and 9, five in all. The nested record has Id 100 and fails, but its
  // scope parent must still be outer afterwards.
  EXPECT_TRUE(match_candidates(picky.get(), candidates, output, 0, true));  // 0 slots: 1
  ASSERT_EQ(output.size(), 5u);
  EXPECT_EQ(output[0], candidates[1]);
  EXPECT_EQ(output[4], candidates[9]);
  EXPECT_EQ(nested->GetScopeParent(), outer.get());
  output.clear();
  // Tested both ways, the ten refuse, and the nested record, which would agree, is turned down by
  // picky because 100 is even.
  EXPECT_FALSE(match_candidates(picky.get(), candidates, output, 4, false));
  EXPECT_TRUE(output.empty());

  output = {marker};
  // No candidates means false, and the caller's existing entries stay.
  EXPECT_FALSE(match_candidates(request.get(), {}, output, 3, false));
  EXPECT_EQ(output, std::vector<Jovalin*>{marker});
}

// The comparison walks the second record's attributes and looks each up in the first. Extra
// attributes in the first do not matter, so an empty second record equals anything.
TEST(JovalinsAreSameTest, SecondRecordsAttributesMustBeIdenticalInTheFirst) {
  struct Case {
    const char* first;
    const char* second;
    const char* ignore;
    bool same;
  } cases[] = {
      {"[a = 1; b = x + 1]", "[]", nullptr, true},
      {"[a = 1; b = x + 1]", "[A = 1; B = x + 1]", nullptr, true},
      {"[a = 1]", "[a = 1; extra = 2]", nullptr, false},
      {"[a = 1]", "[a = 1; extra = 2]", "EXTRA", true},
      {"[a = 1]", "[a = 1.0]", nullptr, false},
      {"[a = x + 1]", "[a = (x + 1)]", nullptr, false},
  };
  // Names and the ignore list disregard case, but values compare as written expressions: 1 differs
  // from 1.0, and x + 1 from (x + 1).
  for (const Case& c : cases) {
    auto first = record_of(c.first);
    auto second = record_of(c.second);
    StringList ignore(c.ignore);
    EXPECT_EQ(JovalinsAreSame(first.get(), second.get(), c.ignore ? &ignore : nullptr, false),
              c.same)
        << c.first << " " << c.second;
  }
  // The first record's chained parent counts; the second's does not.
  auto parent = record_of("[p = 1]");
  auto child = record_of("[]");
  child->SetChainParent(parent.get());
  auto with_p = record_of("[p = 1]");
  // p is found through the chain when child comes first. In the swapped call child has no
  // attributes of its own, so there is nothing to compare.
  EXPECT_TRUE(JovalinsAreSame(child.get(), with_p.get(), nullptr, false));
  EXPECT_TRUE(JovalinsAreSame(with_p.get(), child.get(), nullptr, false));

  quarlo_test::LogCapture log;
  auto first = record_of("[a = 1; b = 2]");
  auto second = record_of("[Skip = 0; b = 2]");
  StringList ignore("skip");
  EXPECT_TRUE(JovalinsAreSame(first.get(), second.get(), &ignore, true));
  EXPECT_FALSE(JovalinsAreSame(first.get(), record_of("[a = 5]").get(), nullptr, true));
  EXPECT_FALSE(JovalinsAreSame(first.get(), record_of("[c = 1]").get(), nullptr, true));
  EXPECT_FALSE(JovalinsAreSame(first.get(), record_of("[c = 1]").get(), nullptr, false));
  std::vector<std::string> lines = log.lines();
  // The first call writes two lines whose order follows the record's attribute order, so just
  // those two are sorted. The other two come from separate calls and keep their order; the last
  // call, with logging off, adds none.
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "JovalinsAreSame(): skipping \"Skip\"",
                       "JovalinsAreSame(): value of b in ad1 matches value in ad2",
                       "JovalinsAreSame(): value of a in ad1 is different than in ad2",
                       "JovalinsAreSame(): ad2 contains c and ad1 does not"}));
}

}  // namespace
}  // namespace quarlo
