// Attribute evaluation in a context the caller prepared. The record's own
// ComputeAttr binds a fresh context; the subscript operator needs the same
// evaluation with the depth budget it has left, so a record that subscripts
// itself runs out of budget instead of stack.
#pragma once

#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

// Looks the name up from the record (its enclosing records included) and
// evaluates what is bound there: undefined when nothing is, false when the
// lookup or the evaluation fails.
bool ComputeAttrIn(const Jovalin& record, const std::string& name, Value& value,
                   EvalContext& context);

// ComputeAttrIn in a fresh context bound to the record, with the given budget.
bool ComputeAttrWithBudget(const Jovalin& record, const std::string& name, Value& value,
                           int depthBudget);

}  // namespace jovalin
