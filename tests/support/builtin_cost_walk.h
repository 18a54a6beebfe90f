// The walk of the function table that holds every function a record may
// call, each paying for its own work (builtins.h says how a function pays).
// Each function is called on arguments of n and of 2n items or bytes, and
// the steps it charged beyond evaluating its arguments and the bytes of its
// result must grow with them, unless its row says its work does not depend
// on its arguments' sizes. A test walks the table and fails for a function
// without a row; the rows of the record language's own built-ins are here,
// and a library that adds functions to the table gives rows of its own.
// Steps are read from the meter, never from a clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin::builtin_cost_walk {

// How a function's own work depends on its arguments' sizes.
enum class Work { Grows, Flat };

struct CostRow {
  const char* name;
  Work work;
  // The arguments' texts for size n.
  std::function<std::vector<std::string>(int n)> arguments;
  // The record the call is evaluated in, for size n ("[ ]" when empty).
  std::function<std::string(int n)> record = nullptr;
  // The function evaluates its arguments (the steps that takes are not its own).
  bool evaluatesArguments = true;
  // Its answer on these arguments is the error value.
  bool givesError = false;
};

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
inline std::string Bytes(int n) { return Quoted(std::string(static_cast<size_t>(n), 'a')); }
inline std::string Digits(int n) { return Quoted(std::string(static_cast<size_t>(n), '1')); }
// A delimited string list of n items, each the given word.
inline std::string Words(const std::string& word, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + word;
  return Quoted(text);
}
// A list of n copies of the item's text.
inline std::string List(const std::string& item, int n) {
  std::string text = "{ ";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + item;
  return text + " }";
}

inline std::function<std::vector<std::string>(int)> Fixed(std::vector<std::string> arguments) {
  return [arguments](int) { return arguments; };
}

// n names that nothing defines, summed: what unresolved walks and joins.
inline std::string UnresolvedSum(int n) {
  std::string text = "[ X = u0";
  for (int i = 1; i < n; ++i) text += " + u" + std::to_string(i);
  return text + " ]";
}

// The record language's own built-ins.
inline const std::vector<CostRow>& BuiltinRows() {
  static const std::vector<CostRow> rows = [] {
    std::vector<CostRow> r;
    // Type tests and the truth of a string read the tag or five bytes.
    for (const char* test : {"isundefined", "iserror", "isstring", "isinteger", "isreal", "islist",
                             "isjovalin", "isboolean", "isabstime", "isreltime", "bool"}) {
      r.push_back({test, Work::Flat, [](int n) { return std::vector<std::string>{Bytes(n)}; }});
    }
    for (const char* convert : {"int", "real", "floor", "ceil", "ceiling", "round"}) {
      r.push_back(
          {convert, Work::Grows, [](int n) { return std::vector<std::string>{Digits(n)}; }});
    }
    r.push_back(
        {"string", Work::Grows, [](int n) { return std::vector<std::string>{List("1", n)}; }});
    for (const char* member : {"member", "identicalmember", "regexpmember"}) {
      r.push_back({member, Work::Grows, [member](int n) {
                     return std::vector<std::string>{Quoted("b"), List(Quoted("a"), n)};
                   }});
    }
    for (const char* over : {"size", "sum", "avg", "min", "max"}) {
      r.push_back(
          {over, Work::Grows, [](int n) { return std::vector<std::string>{List("1", n)}; }});
    }
    r.push_back({"anycompare", Work::Grows, [](int n) {
                   return std::vector<std::string>{Quoted("=="), List("1", n), "2"};
                 }});
    r.push_back({"allcompare", Work::Grows, [](int n) {
                   return std::vector<std::string>{Quoted("=="), List("1", n), "1"};
                 }});
    r.push_back({"stringListsIntersect", Work::Grows, [](int n) {
                   return std::vector<std::string>{Words("x", n / 2), Words("y", n / 2)};
                 }});
    r.push_back({"strcat", Work::Grows, [](int n) {
                   return std::vector<std::string>{Bytes(n), Bytes(n)};
                 }});
    r.push_back({"join", Work::Grows, [](int n) {
                   return std::vector<std::string>{Quoted(","), List(Quoted("a"), n)};
                 }});
    for (const char* change : {"toupper", "tolower"}) {
      r.push_back({change, Work::Grows, [](int n) { return std::vector<std::string>{Bytes(n)}; }});
    }
    r.push_back({"substr", Work::Grows, [](int n) {
                   return std::vector<std::string>{Bytes(n), "0"};
                 }});
    for (const char* compare : {"strcmp", "stricmp", "versioncmp", "versionLE", "versionLT",
                                "versionGE", "versionGT", "versionEQ"}) {
      r.push_back({compare, Work::Grows, [](int n) {
                     return std::vector<std::string>{Bytes(n), Bytes(n)};
                   }});
    }
    r.push_back({"version_in_range", Work::Grows, [](int n) {
                   return std::vector<std::string>{Bytes(n), Bytes(n), Bytes(n)};
                 }});
    r.push_back({"regexp", Work::Grows, [](int n) {
                   return std::vector<std::string>{Quoted("b"), Bytes(n)};
                 }});
    for (const char* substitute : {"regexps", "replace", "replaceall"}) {
      r.push_back({substitute, Work::Grows, [](int n) {
                     return std::vector<std::string>{Quoted("b"), Bytes(n), Quoted("x")};
                   }});
    }
    // The clock, the calendar of one time, and random draws.
    for (const char* clock : {"time", "currenttime", "timezoneoffset", "daytime"}) {
      r.push_back({clock, Work::Flat, Fixed({})});
    }
    for (const char* part : {"absTime", "relTime", "interval", "splittime", "random"}) {
      r.push_back({part, Work::Flat, Fixed({"1000"})});
    }
    for (const char* part :
         {"getyear", "getmonth", "getdayofyear", "getdayofmonth", "getdayofweek"}) {
      r.push_back({part, Work::Flat, Fixed({"absTime(1000)"})});
    }
    for (const char* part : {"getdays", "gethours", "getminutes", "getseconds"}) {
      r.push_back({part, Work::Flat, Fixed({"relTime(1000)"})});
    }
    r.push_back({"formattime", Work::Grows, [](int n) {
                   return std::vector<std::string>{"0", Bytes(n)};
                 }});
    r.push_back({"pow", Work::Grows, [](int n) {
                   return std::vector<std::string>{Digits(n), Quoted("1")};
                 }});
    r.push_back({"quantize", Work::Grows, [](int n) {
                   return std::vector<std::string>{"5", List("1", n)};
                 }});
    // Steering evaluates one branch, which pays for itself; tracing writes a
    // line per step the evaluator pays for.
    r.push_back({"ifThenElse", Work::Flat, Fixed({"true", "1", "2"})});
    r.push_back({"debug", Work::Flat, Fixed({"1"})});
    r.push_back({"eval", Work::Grows, [](int n) {
                   std::string sum = "0";
                   while (static_cast<int>(sum.size()) < n) sum += "+1";
                   return std::vector<std::string>{Quoted(sum)};
                 }});
    r.push_back({"unparse", Work::Grows, Fixed({"X"}),
                 [](int n) { return "[ X = " + List("1", n / 2) + " ]"; }, false});
    r.push_back({"unresolved", Work::Grows, Fixed({"X"}),
                 [](int n) { return UnresolvedSum(n / 4); }, false});
    return r;
  }();
  return rows;
}

inline std::unique_ptr<ExprTree> ParseExpression(const std::string& text) {
  JovalinParser parser;
  return std::unique_ptr<ExprTree>(parser.ParseExprString(text, true));
}

// Steps one evaluation of text in the record takes; the tree is parsed
// before the meter starts, so only evaluating it counts.
inline int64_t StepsOf(const std::string& text, Jovalin& record, Value& value) {
  std::unique_ptr<ExprTree> tree = ParseExpression(text);
  EXPECT_NE(tree, nullptr) << text.substr(0, 80);
  if (!tree) return 0;
  tree->SetScope(&record);
  const MeteredEvaluation evaluation;
  tree->ComputeStandalone(value);
  return static_cast<int64_t>(ActiveMeter()->StepsTaken());
}

// The steps the call charged for its own work on arguments of size n: what
// evaluating it took, less what evaluating each argument alone takes and
// what the evaluator charges for the bytes of the result.
inline int64_t OwnSteps(const CostRow& row, int n) {
  JovalinParser parser;
  const std::unique_ptr<Jovalin> record(
      parser.ParseRecordString(row.record ? row.record(n) : "[ ]", true));
  EXPECT_NE(record, nullptr);
  if (!record) return 0;
  const std::vector<std::string> arguments = row.arguments(n);
  std::string call = std::string(row.name) + "(";
  int64_t argumentSteps = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    call += (i ? ", " : "") + arguments[i];
    Value scratch;
    if (row.evaluatesArguments) argumentSteps += StepsOf(arguments[i], *record, scratch);
  }
  call += ")";
  Value result;
  const int64_t callSteps = StepsOf(call, *record, result);
  EXPECT_EQ(result.IsErrorValue(), row.givesError) << row.name << " on " << n;
  const std::string* text = result.StringPtr();
  const int64_t resultSteps = text && text->size() >= kBytesPerStep
                                  ? static_cast<int64_t>(text->size() / kBytesPerStep)
                                  : 0;
  return callSteps - argumentSteps - resultSteps;
}

constexpr int kSize = 2048;

// Empty when the row's charges fit its kind; what went wrong otherwise.
inline std::string CheckRow(const CostRow& row) {
  const int64_t once = OwnSteps(row, kSize);
  const int64_t twice = OwnSteps(row, 2 * kSize);
  if (row.work == Work::Flat) return "";
  // Paying at least a step per item or per eight bytes, doubling the
  // arguments adds at least that much again.
  const int64_t least = kSize / static_cast<int64_t>(kBytesPerStep) / 2;
  if (twice - once >= least) return "";
  return std::string(row.name) + " charged " + std::to_string(once) + " steps of its own on " +
         std::to_string(kSize) + " and " + std::to_string(twice) + " on " +
         std::to_string(2 * kSize) + ": less than " + std::to_string(least) + " more";
}

// Counts the a bytes of its argument and charges nothing for reading them.
inline bool UnpaidScan(const char*, const std::vector<ExprTree*>& arguments, EvalContext& context,
                       Value& result) {
  Value text;
  if (arguments.size() != 1 || !arguments[0]->Compute(context, text) || !text.StringPtr()) {
    result.AssignError();
    return true;
  }
  int64_t count = 0;
  for (char c : *text.StringPtr()) count += c == 'a';
  result.AssignInt(count);
  return true;
}

inline constexpr char kPlantedName[] = "unpaidScanForTheCostTest";
// What the work walk (builtin_work_walk.h) adds to time a call's arguments alone.
inline constexpr char kArgumentsOnlyName[] = "argumentsOnlyForTheWorkTest";

// The names of the table that no row names, and the rows whose function the
// table lacks, each as a line of what went wrong.
inline std::vector<std::string> RowsMissing(
    const std::vector<const std::vector<CostRow>*>& rowSets) {
  std::set<std::string, FunctionCall::NameLess> rowNames;
  for (const std::vector<CostRow>* rows : rowSets) {
    for (const CostRow& row : *rows) rowNames.insert(row.name);
  }
  std::vector<std::string> missing;
  for (const auto& [name, function] : FunctionCall::FunctionTable()) {
    if (name == kPlantedName || name == kArgumentsOnlyName || rowNames.count(name) != 0) continue;
    missing.push_back(name + " has no row: say what its work grows with, and charge it");
  }
  for (const std::string& name : rowNames) {
    if (FunctionCall::FunctionTable().count(name) == 0)
      missing.push_back(name + ": no such function");
  }
  return missing;
}

}  // namespace jovalin::builtin_cost_walk
