// What the extension functions charge for their own work: the walk of the
// function table (builtin_cost_walk.h) once they are added to it, with a row
// for each of their worst shapes, so that an extension function added
// without a row, or with one but without paying, fails it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"
#include "tests/support/builtin_cost_walk.h"
#include "tests/support/builtin_work_walk.h"
#include "tests/support/heap_in_use.h"

namespace quarlo {
namespace extension_function_costs_test {
namespace {

using namespace jovalin::builtin_cost_walk;
using Texts = std::vector<std::string>;

// n bytes of entries with names of their own, separated by `separator`:
// each makes a variable, or an argument.
std::string Entries(int n, char separator) {
  std::string text;
  for (int i = 0; static_cast<int>(text.size()) < n; ++i) {
    text += (i ? std::string(1, separator) : "") + "v" + std::to_string(i) + "=1";
  }
  return Quoted(text);
}

const std::vector<CostRow>& ExtensionRows() {
  static const std::vector<CostRow> rows = [] {
    std::vector<CostRow> r;
    r.push_back({"envV1ToV2", Work::Grows, [](int n) { return Texts{Entries(n, '|')}; }});
    // The second environment names the first one's variables again.
    r.push_back({"mergeEnvironment", Work::Grows, [](int n) {
                   return Texts{Entries(n, ' '), Entries(n, ' ')};
                 }});
    r.push_back({"listToArgs", Work::Grows,
                 [](int n) { return Texts{jovalin::builtin_cost_walk::List(Quoted("a'b"), n)}; }});
    r.push_back({"argsToList", Work::Grows, [](int n) { return Texts{Words("a", n / 2)}; }});
    for (const char* over :
         {"stringListSize", "stringListSum", "stringListAvg", "stringListMin", "stringListMax"}) {
      r.push_back({over, Work::Grows, [](int n) { return Texts{Words("1", n / 2)}; }});
    }
    // Items that never match, and as many delimiters as items.
    for (const char* member : {"stringListMember", "stringListIMember"}) {
      r.push_back({member, Work::Grows, [](int n) {
                     return Texts{Quoted("b"), Words("a", n / 2)};
                   }});
      r.push_back({member, Work::Grows, [](int n) {
                     return Texts{Quoted("b"), Words("a", n / 4),
                                  Quoted(std::string(static_cast<size_t>(n / 2), ';') + ",")};
                   }});
    }
    r.push_back({"stringList_regexpMember", Work::Grows, [](int n) {
                   return Texts{Quoted("b"), Words("a", n / 2)};
                 }});
    r.push_back({"stringList_regexpMember", Work::Grows, [](int n) {
                   return Texts{Quoted("[" + std::string(static_cast<size_t>(n), 'c') + "]"),
                                Words("a", 4)};
                 }});
    // Not available here: the error value whatever the name.
    r.push_back({"userHome", Work::Flat, Fixed({Quoted("u")}), nullptr, true, true});
    r.push_back({"userMap", Work::Grows, [](int n) { return Texts{Quoted("m"), Bytes(n)}; }});
    for (const char* split : {"splitusername", "splitslotname"}) {
      r.push_back({split, Work::Grows, [](int n) { return Texts{Bytes(n)}; }});
    }
    r.push_back({"split", Work::Grows, [](int n) { return Texts{Words("a", n / 2)}; }});
    r.push_back({"split", Work::Grows, [](int n) {
                   return Texts{Bytes(n), Quoted(std::string(static_cast<size_t>(n), ';'))};
                 }});
    return r;
  }();
  return rows;
}

TEST(ExtensionFunctionCosts, EveryAddedFunctionHasARowAndPaysForItsWork) {
  ParseExpression("size({})");  // fills the table with the built-ins
  register_jovalin_extension_functions();
  ASSERT_EQ(install_user_map_text("m", "* alice alice_u\n"), 0);
  EXPECT_EQ(RowsMissing({&BuiltinRows(), &ExtensionRows()}), std::vector<std::string>{});
  for (const CostRow& row : ExtensionRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckRow(row), "");
  }
  drop_user_map("m");
}

// The work of each of their shapes for each step it charged, measured as
// builtin_work_test.cpp does for the language's own, in the optimised build.
TEST(ExtensionFunctionCosts, EveryAddedFunctionsWorkPerStepStaysWithinTheFactor) {
#ifdef QUARLO_TEST_ASAN_HEAP
  GTEST_SKIP() << "time is measured in the optimised build (builtin_work_test.cpp says why)";
#endif
  ParseExpression("size({})");
  register_jovalin_extension_functions();
  ASSERT_EQ(install_user_map_text("m", "* alice alice_u\n"), 0);
  jovalin::builtin_work_walk::WorkWalk walk;
  for (const CostRow& row : ExtensionRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(walk.Check(row), std::vector<std::string>{});
  }
  drop_user_map("m");
}

// A peer's pattern that backtracks on every item is matched under the
// meter: the evaluation ends at the bound with the error value, where each
// item's match once ran to PCRE's own limit uncharged and answered false.
TEST(ExtensionFunctionCosts, ABacktrackingPatternEndsAtTheBoundWithTheErrorValue) {
  register_jovalin_extension_functions();
  jovalin::JovalinParser parser;
  const std::unique_ptr<jovalin::Jovalin> record(parser.ParseRecordString("[ ]", true));
  ASSERT_NE(record, nullptr);
  jovalin::Value result;
  const int64_t steps =
      StepsOf(R"(stringList_regexpMember("(a+)+$", )" + Words(std::string(28, 'a') + "!", 64) + ")",
              *record, result);
  EXPECT_TRUE(result.IsErrorValue());
  EXPECT_GE(steps, static_cast<int64_t>(jovalin::kWorkBoundSteps));
}

// A function added beside them without a row is named by the walk, and
// with a row but without paying fails the check of its growth.
TEST(ExtensionFunctionCosts, AnAddedFunctionThatDoesNotPayFailsTheWalk) {
  register_jovalin_extension_functions();
  const char name[] = "unpaidExtensionForTheCostTest";
  jovalin::FunctionCall::AddFunction(name, UnpaidScan);
  const std::vector<std::string> missing = RowsMissing({&BuiltinRows(), &ExtensionRows()});
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_EQ(missing[0].rfind(name, 0), 0U) << missing[0];
  EXPECT_NE(CheckRow({name, Work::Grows, [](int n) { return Texts{Bytes(n)}; }}), "");
}

}  // namespace
}  // namespace extension_function_costs_test
}  // namespace quarlo
