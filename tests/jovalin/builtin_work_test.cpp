// The work the built-in functions do for each step they charge, measured
// by processor time over the shapes the work walk generates for every row
// (builtin_work_walk.h), and the faults it must catch, planted as functions
// of the table: a pairwise loop that charges its row, a branch without its
// charge, work before the charge and a Flat row that copies its argument.
//
// Time is measured in the optimised build only: the sanitizers' allocator
// fills and quarantines every block, so that a copy there costs page
// faults out of all proportion to the work an honest build does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/support/case_blind_names.h"
#include "tests/support/builtin_cost_walk.h"
#include "tests/support/builtin_work_walk.h"
#include "tests/support/heap_in_use.h"

namespace jovalin {
namespace builtin_work_test {
namespace {

using builtin_cost_walk::CostRow;
using builtin_cost_walk::List;
using builtin_cost_walk::Work;
using builtin_work_walk::WorkWalk;
using Arguments = std::vector<ExprTree*>;

#ifdef QUARLO_TEST_ASAN_HEAP
#define SKIP_UNDER_SANITIZERS() \
  GTEST_SKIP() << "time is measured in the optimised build (head of this file)"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(BuiltinWork, EveryFunctionsWorkPerStepStaysWithinTheFactor) {
  SKIP_UNDER_SANITIZERS();
  builtin_cost_walk::ParseExpression("size({})");  // fills the table
  WorkWalk walk;
  ASSERT_GT(walk.NanosPerStep(), 0);
  for (const CostRow& row : builtin_cost_walk::BuiltinRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(walk.Check(row), std::vector<std::string>{});
  }
}

// The list its one argument gives, or null with the result set to error.
const ExprList* ListArgument(const Arguments& arguments, EvalContext& context, Value& list,
                             Value& result) {
  ExprList* items = nullptr;
  if (arguments.size() != 1 || !arguments[0]->Compute(context, list) || !list.IsListValue(items) ||
      items == nullptr) {
    result.AssignError();
    return nullptr;
  }
  return items;
}

// Charges a step per item, as its row asks, and compares every item with
// every other.
bool PairwiseWithItsRow(const char*, const Arguments& arguments, EvalContext& context,
                        Value& result) {
  Value list;
  const ExprList* items = ListArgument(arguments, context, list, result);
  if (items == nullptr) return true;
  ExprList::Items all;
  items->CollectItems(all);
  WorkCharge charge;
  int64_t same = 0;
  for (const ExprTree* item : ChargedItems(all, charge)) {
    for (const ExprTree* other : all) same += item->IsIdentical(*other) ? 1 : 0;
  }
  result.AssignInt(same);
  return true;
}

// formattime's two ways to its broken-down time, the record's without its
// charge: each field is looked for among all the record's names, uncharged,
// while a time charges for the format as formattime does.
bool RecordBranchUncharged(const char*, const Arguments& arguments, EvalContext& context,
                           Value& result) {
  if (arguments.size() != 2) {
    result.AssignError();
    return true;
  }
  Value when, format;
  if (!arguments[0]->Compute(context, when) || !arguments[1]->Compute(context, format)) {
    result.AssignError();
    return false;
  }
  Jovalin* source = nullptr;
  int64_t found = 0;
  if (when.IsRecordValue(source) && source != nullptr) {
    Jovalin::AttrList attrs;
    source->CollectAttrs(attrs);
    for (const char* field : {"Year", "Month", "Day", "Hours", "Minutes", "Seconds"}) {
      for (const auto& [name, tree] : attrs) found += EqualNoCase(name, field) ? 1 : 0;
    }
  } else {
    const std::string* text = format.StringPtr();
    if (text == nullptr || !WorkCharge().Bytes(2 * text->size())) {
      result.AssignError();
      return true;
    }
  }
  result.AssignInt(found);
  return true;
}

// The items' texts, then a step per item: a few of the evaluator's steps of
// work for each step it charges, done before it charges them.
bool TextsBeforeItCharges(const char*, const Arguments& arguments, EvalContext& context,
                          Value& result) {
  Value list;
  const ExprList* items = ListArgument(arguments, context, list, result);
  if (items == nullptr) return true;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items->size(); ++i) texts.push_back(std::to_string(i));
  if (!WorkCharge().Items(items->size())) return true;
  result.AssignInt(static_cast<int64_t>(texts.size()));
  return true;
}

// Says whether its argument is a list, after copying the items' texts.
bool FlatButCopies(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  Value list;
  const ExprList* items = ListArgument(arguments, context, list, result);
  if (items == nullptr) return true;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items->size(); ++i) texts.push_back(std::to_string(i));
  result.AssignBool(!texts.empty());
  return true;
}

TEST(BuiltinWork, PlantedFaultsFailTheWalkNamingTheirShape) {
  SKIP_UNDER_SANITIZERS();
  const auto numbers = [](int n) { return std::vector<std::string>{List("1", n / 2)}; };
  const struct {
    const char* name;
    bool (*function)(const char*, const Arguments&, EvalContext&, Value&);
    CostRow row;
  } planted[] = {
      {"pairwiseForTheWorkTest",
       PairwiseWithItsRow,
       {"pairwiseForTheWorkTest", Work::Grows, numbers}},
      {"recordBranchForTheWorkTest",
       RecordBranchUncharged,
       {"recordBranchForTheWorkTest", Work::Grows,
        [](int n) {
          return std::vector<std::string>{"0", builtin_cost_walk::Bytes(n)};
        }}},
      {"textsFirstForTheWorkTest",
       TextsBeforeItCharges,
       {"textsFirstForTheWorkTest", Work::Grows, numbers}},
      {"flatCopyForTheWorkTest", FlatButCopies, {"flatCopyForTheWorkTest", Work::Flat, numbers}},
  };
  builtin_cost_walk::ParseExpression("size({})");
  WorkWalk walk;
  for (const auto& fault : planted) {
    SCOPED_TRACE(fault.name);
    FunctionCall::AddFunction(fault.name, fault.function);
    // The steps-at-n-and-2n walk lets each of them pass.
    EXPECT_EQ(builtin_cost_walk::CheckRow(fault.row), "");
    const std::vector<std::string> failures = walk.Check(fault.row);
    ASSERT_FALSE(failures.empty());
    for (const std::string& failure : failures) {
      EXPECT_EQ(failure.rfind(std::string(fault.name) + " on ", 0), 0U) << failure;
      std::printf("%s\n", failure.c_str());
    }
  }
}

}  // namespace
}  // namespace builtin_work_test
}  // namespace jovalin
