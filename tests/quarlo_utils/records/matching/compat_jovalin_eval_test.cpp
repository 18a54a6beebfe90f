// Evaluating attributes with a target record through the shared match record.
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using recordtest::record_of;

// Puts the record under test inside an outer one, so that it has a parent scope that evaluation
// must give back; target stands alone and must return to having none.
class EvaluateWithTarget : public testing::Test {
 protected:
  void SetUp() override {
    reset_shared_match_record_for_tests();
    outer = record_of(
        "[Job = [Cpus = 2; Price = 3.9; Name = \"job\"; Want = target.Memory > 100;"
        " Loop = Loop; Big = 4294967298]]");
    target = record_of("[Memory = 200; Disk = 5; Cpus = 8]");
    ASSERT_TRUE(outer && target);
    // The pointer is borrowed from outer, which has to stay alive as long as it is used.
    ASSERT_TRUE(outer->LookupExpr("Job")->AsJovalin(&my));
  }
  void TearDown() override { reset_shared_match_record_for_tests(); }

  // Both records are back in their places and the match record is free.
  void ExpectRestored() {
    // Evaluation with a target places both records in the one shared match record for a while,
    // which changes their parent scope. A record left there would resolve names in the wrong
    // scope, and a match record still held would make the next acquire fatal.
    EXPECT_FALSE(shared_match_record_in_use());
    EXPECT_EQ(my->GetScopeParent(), outer.get());
    EXPECT_EQ(target->GetScopeParent(), nullptr);
    EXPECT_EQ(outer->LookupExpr("Job"), my);
  }

  std::unique_ptr<jovalin::Jovalin> outer, target;
  jovalin::Jovalin* my = nullptr;
};

TEST_F(EvaluateWithTarget, OwnAttributeFirstThenTargetThenNothing) {
  int32_t i = -1;
  EXPECT_TRUE(evaluate_attr_as_int("Cpus", my, target.get(), i));
  EXPECT_EQ(i, 2);  // mine, though the target has one too
  EXPECT_TRUE(evaluate_attr_as_int("Disk", my, target.get(), i));
  EXPECT_EQ(i, 5);  // only the target's
  i = 77;
  EXPECT_FALSE(evaluate_attr_as_int("Missing", my, target.get(), i));
  EXPECT_EQ(i, 77);
  jovalin::Value v;
  // A known integer is stored first, so a failed evaluation that cleared or replaced the value
  // would be noticed.
  v.AssignInt(9);
  EXPECT_FALSE(evaluate_attr_as_value("Missing", my, target.get(), v));
  int64_t left = 0;
  EXPECT_TRUE(v.IsIntegerValue(left));
  bool want = false;
  EXPECT_TRUE(evaluate_attr_as_bool("Want", my, target.get(), want));
  EXPECT_TRUE(want);  // reached the target through the match record
  ExpectRestored();
}

TEST_F(EvaluateWithTarget, FailedEvaluationStillGivesEverythingBack) {
  jovalin::Value v;
  // Loop refers to itself and cannot be evaluated. The failure path has to release the match
  // record just as the successful one does.
  EXPECT_FALSE(evaluate_attr_as_value("Loop", my, target.get(), v));
  ExpectRestored();
  // And the match record serves the next call.
  std::string name;
  EXPECT_TRUE(evaluate_attr_as_string("Name", my, target.get(), name));
  EXPECT_EQ(name, "job");
  ExpectRestored();
}

TEST_F(EvaluateWithTarget, TypedReadsConvertOrLeaveTheOutputAlone) {
  int32_t i = 0;
  EXPECT_TRUE(evaluate_attr_as_int("Price", my, target.get(), i));
  // The real 3.9 is cut to 3, not rounded to 4.
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(evaluate_attr_as_long("Big", my, nullptr, i));
  // Big is 2^32 + 2, so 2 remains in the 32-bit output, while the 64-bit read below returns the
  // whole number.
  EXPECT_EQ(i, 2);  // the low 32 bits
  int64_t big = 0;
  EXPECT_TRUE(evaluate_attr_as_int64("Big", my, nullptr, big));
  EXPECT_EQ(big, 4294967298);
  float f = 0;
  EXPECT_TRUE(evaluate_attr_as_float("Price", my, target.get(), f));
  EXPECT_FLOAT_EQ(f, 3.9f);
  double d = 0;
  EXPECT_TRUE(evaluate_attr_as_double("Cpus", my, target.get(), d));
  EXPECT_EQ(d, 2.0);

  // Each output starts with a value that the reads must leave as it is. Strings are not turned
  // into numbers or booleans, and the integer Cpus is not turned into a string.
  i = 41;
  f = 1.5f;
  std::string s = "kept";
  bool b = true;
  EXPECT_FALSE(evaluate_attr_as_int("Name", my, target.get(), i));
  EXPECT_FALSE(evaluate_attr_as_float("Name", my, target.get(), f));
  EXPECT_FALSE(evaluate_attr_as_string("Cpus", my, target.get(), s));
  EXPECT_FALSE(evaluate_attr_as_bool("Name", my, target.get(), b));
  EXPECT_EQ(i, 41);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(b);
  ExpectRestored();
}

TEST_F(EvaluateWithTarget, WithoutATargetMyRecordAnswersAlone) {
  jovalin::Value v;
  // Without a target a missing attribute succeeds with an undefined value, whereas with a target
  // the same name returns false. Callers cannot treat the two forms alike.
  EXPECT_TRUE(evaluate_attr_as_value("Missing", my, nullptr, v));
  EXPECT_TRUE(v.IsUndefinedValue());
  bool want = true;
  EXPECT_FALSE(evaluate_attr_as_bool("Want", my, nullptr, want));  // target.Memory is undefined
  EXPECT_TRUE(want);
}

TEST_F(EvaluateWithTarget, MyRecordAsTargetNeverTouchesTheMatchRecord) {
  auto a = record_of("[x = 1]");
  auto b = record_of("[y = 2]");
  // The match record is taken on purpose. If evaluating a record against itself tried to acquire
  // it again, the assertion would end the process; instead both sides must still be a and b
  // afterwards.
  jovalin::MatchJovalin* match = acquire_shared_match_record(a.get(), b.get(), "", "");
  std::string name;
  EXPECT_TRUE(evaluate_attr_as_string("Name", my, my, name));
  EXPECT_EQ(name, "job");
  EXPECT_EQ(match->GetLeft(), a.get());
  EXPECT_EQ(match->GetRight(), b.get());
  release_shared_match_record();
  EXPECT_EQ(a->GetScopeParent(), nullptr);
  EXPECT_EQ(b->GetScopeParent(), nullptr);
}

TEST_F(EvaluateWithTarget, AliasesNameTheSidesUntilReleased) {
  auto job = record_of("[Want = machine.Memory; Self = job.Cpus; Cpus = 4]");
  jovalin::MatchJovalin* match =
      acquire_shared_match_record(job.get(), target.get(), "job", "machine");
  ASSERT_NE(match, nullptr);
  int32_t memory = 0, cpus = 0;
  // Want reaches Memory through the name machine and gives 200; Self comes back to the record's
  // own Cpus through the name job and gives 4.
  EXPECT_TRUE(job->ComputeAttrInt("Want", memory));
  EXPECT_TRUE(job->ComputeAttrInt("Self", cpus));
  EXPECT_EQ(memory, 200);
  EXPECT_EQ(cpus, 4);
  release_shared_match_record();

  // The same two records are paired again, so a changed answer for Want can come only from the
  // names.
  acquire_shared_match_record(job.get(), target.get(), "", "");
  jovalin::Value v;
  EXPECT_TRUE(job->ComputeAttr("Want", v));
  EXPECT_TRUE(v.IsUndefinedValue());  // the alias went with the release
  release_shared_match_record();
}

using SharedMatchRecordDeathTest = EvaluateWithTarget;

TEST_F(SharedMatchRecordDeathTest, AcquiringTwiceOrReleasingWhenFreeIsFatal) {
  // The statement runs in a child process, so the first acquire does not leave this process's
  // match record in use. That matters for the second check, which needs it free.
  EXPECT_EXIT(
      {
        acquire_shared_match_record(my, target.get(), "", "");
        acquire_shared_match_record(my, target.get(), "", "");
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(!the_match_ad_in_use\\)");
  EXPECT_EXIT(release_shared_match_record(), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(the_match_ad_in_use\\)");
}

}  // namespace
}  // namespace quarlo
