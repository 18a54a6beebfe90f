// Per-evaluation state, created by the caller on its stack for one top-level
// evaluation. It owns nothing.
#pragma once

#include <cstdint>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/support/stack_room.h"

namespace jovalin {

class ExprTree;
class Jovalin;
class Value;

// One expression an evaluation has stepped into (through a reference, a
// subscript, a list element, a record's attribute or a walk of the built-in
// unresolved) and is evaluating, with what that evaluation depends on, and
// the step around it.
struct ReferenceStep {
  enum Kind { Compute, ComputeWithSig, Reduce, UnresolvedWalk };
  const ExprTree* tree;
  const Jovalin* record;
  const Jovalin* root;
  Kind kind;
  bool inlineOnReduce;
  bool inScopeWalk;
  const ReferenceStep* outer;
};

struct EvalContext {
  static constexpr int32_t kInitialDepthBudget = 1000;

  // Remaining nesting depth. Nodes that step into an expression found
  // elsewhere check CanStepIn (when it fails the result is error and
  // evaluation fails), spend one unit and give it back afterwards.
  int32_t depthBudget = kInitialDepthBudget;
  // Outermost record of the scope chain; target of absolute references.
  Jovalin* rootRecord = nullptr;
  // Record in which name lookups start; lookups move it while they walk
  // scopes and attribute-reference evaluation restores it.
  Jovalin* currentRecord = nullptr;
  // Partial evaluation replaces a reference by the reduced form of what it finds.
  bool inlineOnReduce = false;
  // Write evaluation trace lines.
  bool traceOn = false;
  // Set by the reference-collection walk inside a reference's scope expression.
  bool inScopeWalk = false;
  // Innermost expression being evaluated through a reference (the steps
  // live on the stack of the StepUnderWay objects that took them).
  const ReferenceStep* referenceSteps = nullptr;

  // currentRecord := record; rootRecord := the last record reached walking up
  // the scope chain, or none when the chain is circular.
  void BindScope(Jovalin* record);

  // Budget left, and stack enough for walking one more tree. A step refused
  // makes what is being computed depend on where it was asked, so no value
  // computed around it is shared (evaluation_bounds.h).
  bool CanStepIn() const { return CanStepIn(depthBudget); }
  static bool CanStepIn(int32_t budget) {
    if (budget > 0 && StackHasRoom()) return true;
    NoteUnshareable();
    return false;
  }

  // Runs step (which returns bool) with one unit of the budget spent, and
  // gives its result; false without running it when CanStepIn fails.
  template <typename Step>
  bool Spending(Step step) {
    if (!CanStepIn()) return false;
    --depthBudget;
    const bool ok = step();
    ++depthBudget;
    return ok;
  }
};

// Notes, while it lives, that the context is evaluating tree the given way.
// Evaluation is deterministic: when the same evaluation, bound to the same
// records, is already under way further out, this one would repeat it and
// step in again until the budget ran out. Such a step is a cycle
// (EndsAsCycle), and its caller fails it as an exhausted budget, at once. Left
// to the budget alone, an expression that reaches a cycle twice (a = a - a)
// doubled the work at every level, so the evaluation never ended.
class StepUnderWay {
 public:
  StepUnderWay(EvalContext& context, const ExprTree* tree, ReferenceStep::Kind kind);
  ~StepUnderWay() { context_.referenceSteps = step_.outer; }
  StepUnderWay(const StepUnderWay&) = delete;
  StepUnderWay& operator=(const StepUnderWay&) = delete;

  // When the step is a cycle, gives value the error value and true: the
  // caller then fails the step.
  bool EndsAsCycle(Value& value) const;

 private:
  EvalContext& context_;
  const ReferenceStep step_;
  bool cycle_ = false;
};

}  // namespace jovalin
