#include "quarlo_utils/records/matching/peer_record_evaluations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "tests/support/log_capture.h"

namespace peer_record_evaluations_test {
namespace {

const char* const kBound = ": it passed the bound of work or size an evaluation may spend";

// "Methods = c0; c0 = strcat(c1, c1); ... c60 = "ab"": a string that
// doubles sixty times, which the evaluator cuts short.
jovalin::Jovalin record_with_chain() {
  jovalin::Jovalin record;
  record.InsertExprText("Methods", "c0");
  for (int level = 0; level < 60; ++level) {
    const std::string next = "c" + std::to_string(level + 1);
    record.InsertExprText("c" + std::to_string(level), "strcat(" + next + ", " + next + ")");
  }
  record.InsertString("c60", "ab");
  record.InsertString("Plain", "CLAIMTOBE");
  return record;
}

// Noted attributes name themselves; one line per peer however often it
// sends such a record, and each peer its own; an attribute that evaluated
// whole is no news.
TEST(PeerRecordEvaluations, EachPeerIsNamedOnceWithTheAttributeCutShort) {
  quarlo_test::LogCapture log;
  const jovalin::Jovalin record = record_with_chain();
  std::string value;
  for (const char* peer : {"10.1.0.1", "10.1.0.1", "10.1.0.2"}) {
    quarlo::PeerRecordScope scope(peer);
    EXPECT_TRUE(record.ComputeAttrString("Plain", value));
    EXPECT_FALSE(quarlo::peer_attribute_evaluated("Plain"));
    EXPECT_FALSE(record.ComputeAttrString("Methods", value));
    EXPECT_TRUE(quarlo::peer_attribute_evaluated("Methods"));
  }
  EXPECT_EQ((std::vector<std::string>{
                std::string("Record from 10.1.0.1 cut short evaluating Methods") + kBound,
                std::string("Record from 10.1.0.2 cut short evaluating Methods") + kBound}),
            log.lines());
}

// What no note named is told when the scope settles or ends; outside a
// scope nothing is told. Control characters in the peer's text show as '?'.
TEST(PeerRecordEvaluations, TheScopeTellsWhatNoNoteNamedAndNothingOutsideOne) {
  quarlo_test::LogCapture log;
  const jovalin::Jovalin record = record_with_chain();
  std::string value;
  record.ComputeAttrString("Methods", value);
  EXPECT_FALSE(quarlo::peer_attribute_evaluated("Methods"));
  {
    quarlo::PeerRecordScope scope("10.2.0.1\n12/17/26 forged line");
    record.ComputeAttrString("Methods", value);
  }
  {
    quarlo::PeerRecordScope scope("10.2.0.2");
    record.ComputeAttrString("Methods", value);
    EXPECT_TRUE(scope.settle("the request of DC_NOP"));
    EXPECT_FALSE(scope.settle("the request of DC_NOP"));
  }
  EXPECT_EQ(
      (std::vector<std::string>{
          std::string("Record from 10.2.0.1?12/17/26 forged line cut short evaluating the "
                      "peer's record") +
              kBound,
          std::string("Record from 10.2.0.2 cut short evaluating the request of DC_NOP") + kBound}),
      log.lines());
}

// A peer's record of many bombs costs one bound in all: an honest attribute
// evaluates while the scope's budget lasts; once the first bombs have spent
// it, every later evaluation of the request ends at once, honest or not;
// the next scope starts afresh.
TEST(PeerRecordEvaluations, AllEvaluationsInAScopeShareOneBound) {
  jovalin::Jovalin record;
  for (int level = 0; level < 60; ++level) {
    const std::string next = "t" + std::to_string(level + 1);
    // The clock keeps each level from being shared, so the work doubles.
    record.InsertExprText("t" + std::to_string(level),
                          next + " + " + next + " + (time() - time())");
  }
  record.InsertExprText("t60", "1");
  record.InsertExprText("Sum", "1 + 2");
  int64_t number = 0;
  for (int round = 0; round < 2; ++round) {
    quarlo::PeerRecordScope scope("10.3.0.1");
    const uint64_t cut = jovalin::EvaluationsCutShort();
    EXPECT_TRUE(record.ComputeAttrInt64("Sum", number));
    EXPECT_EQ(number, 3);
    for (int attribute = 0; attribute < 10; ++attribute) {
      EXPECT_FALSE(record.ComputeAttrInt64("t" + std::to_string(attribute), number));
    }
    EXPECT_FALSE(record.ComputeAttrInt64("Sum", number));
    EXPECT_EQ(jovalin::EvaluationsCutShort() - cut, 11u);
    const jovalin::SharedWorkBudget joined;
    EXPECT_EQ(joined.StepsLeft(), 0u);
    // The sum's few steps; the first bomb spends all but the free steps,
    // the second the rest; the others none.
    EXPECT_LE(joined.StepsTaken(), jovalin::kWorkBoundSteps + 2 * jovalin::kStepsFreeOfBudget + 16);
  }
}

}  // namespace
}  // namespace peer_record_evaluations_test
