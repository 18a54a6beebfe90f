// The work a function of the table does for each step it charges, measured
// beside the steps-at-n-and-2n walk (builtin_cost_walk.h), which reads only
// the meter: a function that charges a step per item and then compares
// every item with every other, that charges in one branch and not in
// another, or that does its work before the charge, passes that walk.
//
// For every function the walk generates shapes from its rows: the row at
// size n; the row at a small size with each argument in turn replaced by a
// large one of each kind (string, delimited list, list of numbers, of
// strings, of records, a wide and a deep record, a string of escapes); the
// row with an option or a wrong value added or put in each place; no
// arguments and too many. Each call's processor time of its own (the
// thread's, less that of evaluating its arguments alone) must stay within a
// generous factor of the evaluator's own time per step (its chain of
// additions, measured in the same run) times the steps the call charged of
// its own. A call with enough work of its own is run once more with the
// meter holding an eighth of what the work charged: the same bound holds
// for the steps it then took, or the work was done before the charge. Times are minima of
// repetitions, and a shape is timed again only when its first time looks
// over the bound, so that a loaded machine costs repetitions, not failures.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "tests/support/builtin_cost_walk.h"

namespace jovalin::builtin_work_walk {

using builtin_cost_walk::CostRow;

// Size of a large argument: bytes of a string, or about that many bytes of
// a list's or record's text.
constexpr int kLarge = 8192;
// Size the other arguments keep.
constexpr int kSmall = 8;
// A step of a built-in's own work may cost this many of the evaluator's
// steps: far above any built-in's honest ratio (at most about 3 where
// measured), far below what uncharged work gives (hundreds and more).
constexpr double kFactor = 12;
// Steps a call may take free of the ratio: what one call costs in any case.
constexpr int64_t kFreeSteps = 32;
// Share of the arguments' own time a call may add without charging: two
// evaluations of the same arguments differ by about that much.
constexpr double kArgumentsShare = 0.25;
// Repetitions of a shape whose first time looks over the bound.
constexpr int kRepetitions = 5;
// Own steps from which a call is also run with the meter cut short.
constexpr int64_t kStepsWorthCutting = 1024;

inline int64_t ThreadNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Evaluates each of its arguments and answers true: what a call's arguments
// cost without the function.
inline bool ArgumentsOnly(const char*, const std::vector<ExprTree*>& arguments,
                          EvalContext& context, Value& result) {
  for (ExprTree* argument : arguments) {
    Value value;
    if (!argument->Compute(context, value)) break;
  }
  result.AssignBool(true);
  return true;
}

struct Timed {
  int64_t nanos = 0;
  int64_t steps = 0;
};

// One evaluation of the tree, with the meter holding only `allowed` steps
// when that is not 0.
inline Timed RunOnce(const ExprTree& tree, uint64_t allowed) {
  Value value;
  const MeteredEvaluation evaluation;
  WorkMeter* meter = ActiveMeter();
  const uint64_t taken = allowed != 0 && allowed < kWorkBoundSteps ? kWorkBoundSteps - allowed : 0;
  if (taken != 0) meter->Charge(taken);
  const int64_t start = ThreadNanos();
  tree.ComputeStandalone(value);
  const int64_t nanos = ThreadNanos() - start;
  return {nanos, static_cast<int64_t>(meter->StepsTaken() - taken)};
}

// The least time of `times` evaluations, with the steps they took.
inline Timed Fastest(const ExprTree& tree, int times, uint64_t allowed = 0) {
  Timed best = RunOnce(tree, allowed);
  for (int i = 1; i < times; ++i) {
    const Timed next = RunOnce(tree, allowed);
    if (next.nanos < best.nanos) best = next;
  }
  return best;
}

// The evaluator's own time per step: a chain of additions that each use
// the next twice, through the clock so that nothing is shared, run until a
// cut-short meter ends it.
inline double EvaluatorNanosPerStep() {
  std::string text = "[ a0 = a1 + a1 + (time() - time()); ";
  for (int i = 1; i < 40; ++i) {
    text += "a" + std::to_string(i) + " = a" + std::to_string(i + 1) + " + a" +
            std::to_string(i + 1) + "; ";
  }
  text += "a40 = 1 ]";
  JovalinParser parser;
  const std::unique_ptr<Jovalin> chain(parser.ParseRecordString(text, true));
  const std::unique_ptr<ExprTree> reference(parser.ParseExprString("a0", true));
  if (!chain || !reference) return 0;
  reference->SetScope(chain.get());
  constexpr uint64_t kChainSteps = 65536;
  const Timed fastest = Fastest(*reference, kRepetitions, kChainSteps);
  return static_cast<double>(fastest.nanos) /
         static_cast<double>(std::max<int64_t>(1, fastest.steps));
}

// A call to try, and what it is called in the message.
struct Shape {
  std::string name;
  std::vector<std::string> arguments;
  std::string record;
  bool evaluatesArguments = true;
};

// Large arguments of each kind, of about n bytes of text.
inline std::vector<std::pair<const char*, std::string>> LargeArguments(int n) {
  using namespace builtin_cost_walk;
  std::string record = "[ a0 = 1";
  for (int i = 1; static_cast<int>(record.size()) < n; ++i) {
    record += "; a" + std::to_string(i) + " = 1";
  }
  record += " ]";
  std::string deep = "1";
  for (int i = 0; i < std::min(n / 16, 400); ++i) deep = "[ a = " + deep + "; b = 2 ]";
  std::string escapes;
  for (int i = 0; i < n / 4; ++i) escapes += "\\001";
  return {{"a long string", Bytes(n)},
          {"a long delimited list", Words("a", n / 2)},
          {"a list of numbers", List("1", n / 2)},
          {"a list of strings", List(Quoted("a"), n / 6)},
          {"a list of records", List("[ a = 1 ]", n / 12)},
          {"a wide record", record},
          {"a deep record", deep},
          {"a string of escapes", Quoted(escapes)}};
}

// Small values that choose an option or a branch, or that are the wrong
// type for it.
inline const std::vector<std::string>& SmallArguments() {
  static const std::vector<std::string> values = {
      "\"i\"",        "\"g\"",     "\"f\"", "\"imsx\"",      "\"%Y %j\"",     "1",
      "1.5",          "undefined", "error", "absTime(1000)", "relTime(1000)", "[ a = 1 ]",
      "{ 1, \"a\" }", "\"a,b\""};
  return values;
}

// The shapes the walk tries for one row.
inline std::vector<Shape> ShapesOf(const CostRow& row) {
  const std::string record = row.record ? row.record(kLarge) : "[ ]";
  std::vector<Shape> shapes;
  auto add = [&](std::string name, std::vector<std::string> arguments) {
    shapes.push_back({std::move(name), std::move(arguments), record, row.evaluatesArguments});
  };
  const std::vector<std::string> large = row.arguments(kLarge);
  const std::vector<std::string> small = row.arguments(kSmall);
  add("its row at " + std::to_string(kLarge), large);
  if (!row.evaluatesArguments) return shapes;
  const std::size_t places = std::max<std::size_t>(small.size(), 1);
  for (std::size_t place = 0; place < places + 1; ++place) {
    for (const auto& [kind, text] : LargeArguments(kLarge)) {
      std::vector<std::string> arguments = small;
      if (place < arguments.size()) {
        arguments[place] = text;
      } else {
        arguments.push_back(text);
      }
      add(std::string(kind) + " as argument " + std::to_string(place + 1), arguments);
    }
    for (const std::string& value : SmallArguments()) {
      std::vector<std::string> arguments = large;
      if (place < arguments.size()) {
        arguments[place] = value;
      } else {
        arguments.push_back(value);
      }
      add(value + " as argument " + std::to_string(place + 1) + " of its row", arguments);
    }
  }
  add("no arguments", {});
  std::vector<std::string> tooMany = large;
  tooMany.insert(tooMany.end(), {"1", "1", "1"});
  add("three arguments too many", tooMany);
  return shapes;
}

inline std::string CallText(const std::string& name, const std::vector<std::string>& arguments) {
  std::string call = name + "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) call += (i ? ", " : "") + arguments[i];
  return call + ")";
}

inline std::unique_ptr<ExprTree> Parsed(const std::string& text, Jovalin& record) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, true));
  if (tree) tree->SetScope(&record);
  return tree;
}

// Measures the shapes of rows against the evaluator's time per step; the
// message of each shape whose work per step passes the factor.
class WorkWalk {
 public:
  WorkWalk() {
    FunctionCall::AddFunction(builtin_cost_walk::kArgumentsOnlyName, ArgumentsOnly);
    nanosPerStep_ = EvaluatorNanosPerStep();
  }

  double NanosPerStep() const { return nanosPerStep_; }

  // Empty when every shape of the row holds; a line per shape that does not.
  std::vector<std::string> Check(const CostRow& row) {
    std::vector<std::string> failures;
    for (const Shape& shape : ShapesOf(row)) {
      std::string failure = CheckShape(row.name, shape);
      if (!failure.empty()) failures.push_back(std::move(failure));
    }
    return failures;
  }

 private:
  std::string CheckShape(const char* name, const Shape& shape) {
    JovalinParser parser;
    const std::unique_ptr<Jovalin> record(parser.ParseRecordString(shape.record, true));
    if (!record) return std::string(name) + ", " + shape.name + ": the record does not parse";
    const std::unique_ptr<ExprTree> call = Parsed(CallText(name, shape.arguments), *record);
    const std::unique_ptr<ExprTree> arguments =
        Parsed(CallText(builtin_cost_walk::kArgumentsOnlyName,
                        shape.evaluatesArguments ? shape.arguments : std::vector<std::string>{}),
               *record);
    if (!call || !arguments) return std::string(name) + ", " + shape.name + ": does not parse";
    std::string failure = Measure(name, shape, *call, *arguments, 1);
    if (!failure.empty()) failure = Measure(name, shape, *call, *arguments, kRepetitions);
    return failure;
  }

  std::string Measure(const char* name, const Shape& shape, const ExprTree& call,
                      const ExprTree& arguments, int times) {
    const Timed alone = Fastest(arguments, times);
    const Timed whole = Fastest(call, times);
    const int64_t ownSteps = std::max<int64_t>(0, whole.steps - alone.steps);
    const int64_t ownNanos = whole.nanos - alone.nanos;
    const double slack = kFactor * nanosPerStep_ * kFreeSteps + kArgumentsShare * alone.nanos;
    const double bound = kFactor * nanosPerStep_ * static_cast<double>(ownSteps) + slack;
    const std::string what = std::string(name) + " on " + shape.name + ": ";
    if (ownNanos > bound) {
      return what + std::to_string(ownNanos / 1000) + " us of its own for " +
             std::to_string(ownSteps) + " steps of its own, " +
             std::to_string(
                 static_cast<int64_t>(ownNanos / std::max<int64_t>(ownSteps, 1) / nanosPerStep_)) +
             " times the evaluator's time per step (at most " +
             std::to_string(static_cast<int>(kFactor)) + ")";
    }
    if (ownSteps < kStepsWorthCutting || whole.steps >= static_cast<int64_t>(kWorkBoundSteps)) {
      return "";
    }
    // With an eighth of its steps the call must stop early, or at least do
    // no more than its steps pay for: work done before it is charged takes
    // its whole time whatever the meter holds.
    const uint64_t allowed = static_cast<uint64_t>(alone.steps + ownSteps / 8);
    const Timed cut = Fastest(call, times, allowed);
    const int64_t cutSteps = std::max<int64_t>(0, cut.steps - alone.steps);
    const int64_t cutNanos = cut.nanos - alone.nanos;
    if (cutNanos > kFactor * nanosPerStep_ * static_cast<double>(cutSteps) + slack) {
      return what + "with an eighth of its " + std::to_string(ownSteps) + " steps it took " +
             std::to_string(cutNanos / 1000) + " of its " + std::to_string(ownNanos / 1000) +
             " us for " + std::to_string(cutSteps) + " steps, " +
             std::to_string(
                 static_cast<int64_t>(cutNanos / std::max<int64_t>(cutSteps, 1) / nanosPerStep_)) +
             " times the evaluator's time per step: work done before it is charged";
    }
    return "";
  }

  double nanosPerStep_ = 0;
};

}  // namespace jovalin::builtin_work_walk
