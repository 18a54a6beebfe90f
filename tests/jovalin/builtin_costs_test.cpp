// What the built-in functions charge for their own work: the walk of the
// whole function table (builtin_cost_walk.h) over the record language's own
// built-ins, a function planted without paying that the walk must catch, and
// a pattern used for many items that must be compiled once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/text_forms/parser.h"
#include "tests/support/builtin_cost_walk.h"

namespace jovalin {
namespace builtin_costs_test {
namespace {

using namespace builtin_cost_walk;

// A pattern matched against many items is compiled once for the call, and
// its compile is charged by its length: 16 KiB of pattern (one class)
// against 500 items that do not match it costs one compile of it more than
// a pattern of three bytes does.
TEST(BuiltinCosts, APatternUsedForManyItemsIsCompiledOnce) {
  JovalinParser parser;
  const std::unique_ptr<Jovalin> record(parser.ParseRecordString("[ ]", true));
  auto steps = [&](const std::string& pattern) {
    Value result;
    const int64_t taken = StepsOf(
        "regexpmember(" + Quoted(pattern) + ", " + List(Quoted("b"), 500) + ")", *record, result);
    bool matched = true;
    EXPECT_TRUE(result.IsBooleanValue(matched));
    EXPECT_FALSE(matched);
    // The pattern's own text is evaluated as a string, its bytes charged.
    return taken - static_cast<int64_t>(pattern.size() / kBytesPerStep);
  };
  const int64_t longer = steps("[" + std::string(16382, 'a') + "]") - steps("[a]");
  const int64_t compile = 16381 / static_cast<int64_t>(kPatternBytesPerStep);
  EXPECT_GE(longer, compile);
  EXPECT_LT(longer, 2 * compile);
}

TEST(BuiltinCosts, EveryRegisteredFunctionHasARowAndPaysForItsWork) {
  ParseExpression("size({})");  // fills the table
  EXPECT_EQ(RowsMissing({&BuiltinRows()}), std::vector<std::string>{});
  for (const CostRow& row : BuiltinRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckRow(row), "");
  }
}

TEST(BuiltinCosts, AFunctionThatDoesNotPayFailsTheCheck) {
  FunctionCall::AddFunction(kPlantedName, UnpaidScan);
  const CostRow planted{kPlantedName, Work::Grows,
                        [](int n) { return std::vector<std::string>{Bytes(n)}; }};
  EXPECT_NE(CheckRow(planted), "");
}

}  // namespace
}  // namespace builtin_costs_test
}  // namespace jovalin
