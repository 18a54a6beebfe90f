// Attribute evaluation in a context the caller prepared. The record's own
// ComputeAttr binds a fresh context; the subscript operator needs the same
// evaluation with the depth budget it has left, so a record that subscripts
// itself runs out of budget instead of stack.
#pragma once

#include <string>

#include "jovalin/expressions/eval_context.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

// Looks the name up from the record (its enclosing records included) and
// evaluates what is bound there: undefined when nothing is, false when the
// lookup or the evaluation fails, or when that evaluation is already under
// way in the context (a cycle, StepUnderWay).
bool ComputeAttrIn(const Jovalin& record, const std::string& name, Value& value,
                   EvalContext& context);

// ComputeAttrIn in a fresh context bound to the record, with the given budget
// and the steps under way in the evaluation that asks (null for none): the
// attribute's expression is a step of that evaluation, and fails at once
// when it is a cycle of it (StepUnderWay).
bool ComputeAttrWithBudget(const Jovalin& record, const std::string& name, Value& value,
                           int depthBudget, const ReferenceStep* stepsUnderWay);

}  // namespace jovalin
