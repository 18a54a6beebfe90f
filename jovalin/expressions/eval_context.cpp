#include "jovalin/expressions/eval_context.h"

#include <cstddef>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/values/value.h"

namespace jovalin {

void EvalContext::BindScope(Jovalin* record) {
  currentRecord = record;
  rootRecord = nullptr;
  if (!record) return;

  // Walk up the scope chain. A chain that comes back to the start, or loops
  // anywhere above it, has no root: absolute references then fail. Loops are
  // found by Brent's method, so binding never allocates.
  const Jovalin* checkpoint = record;
  std::size_t power = 1;
  std::size_t steps = 0;
  Jovalin* last = record;
  for (Jovalin* up = record->ScopeRecord(); up; up = up->ScopeRecord()) {
    if (up == checkpoint) return;
    last = up;
    if (++steps == power) {
      checkpoint = up;
      power *= 2;
      steps = 0;
    }
  }
  rootRecord = last;
}

StepUnderWay::StepUnderWay(EvalContext& context, const ExprTree* tree, ReferenceStep::Kind kind)
    : context_(context),
      step_{tree,
            context.currentRecord,
            context.rootRecord,
            kind,
            context.inlineOnReduce,
            context.inScopeWalk,
            context.referenceSteps} {
  for (const ReferenceStep* outer = step_.outer; outer && !cycle_; outer = outer->outer) {
    cycle_ = outer->tree == step_.tree && outer->record == step_.record &&
             outer->root == step_.root && outer->kind == step_.kind &&
             outer->inlineOnReduce == step_.inlineOnReduce &&
             outer->inScopeWalk == step_.inScopeWalk;
  }
  context.referenceSteps = &step_;
}

bool StepUnderWay::EndsAsCycle(Value& value) const {
  if (!cycle_) return false;
  // What the outer step gives depends on this step being under way.
  NoteUnshareable();
  value.AssignError();
  return true;
}

}  // namespace jovalin
