// The built-in functions of the language, one implementation per family
// row. Several names share an implementation and it tells them apart by the
// name it is called with. fnCall.cpp writes them into the function table.
#pragma once

#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin::builtin {

using Arguments = std::vector<ExprTree*>;

#define JOVALIN_BUILTIN(fn) \
  bool fn(const char* name, const Arguments& arguments, EvalContext& context, Value& result)

// Type tests and conversions (fn_types.cpp).
JOVALIN_BUILTIN(TypeTest);
JOVALIN_BUILTIN(ToInteger);
JOVALIN_BUILTIN(ToReal);
JOVALIN_BUILTIN(ToString);
JOVALIN_BUILTIN(ToBool);

// Lists and membership (fn_lists.cpp).
JOVALIN_BUILTIN(Member);
JOVALIN_BUILTIN(Size);
JOVALIN_BUILTIN(SumAvg);
JOVALIN_BUILTIN(MinMax);
JOVALIN_BUILTIN(ListCompare);
JOVALIN_BUILTIN(StringListsIntersect);

// Strings (fn_strings.cpp).
JOVALIN_BUILTIN(StrcatJoin);
JOVALIN_BUILTIN(ChangeCase);
JOVALIN_BUILTIN(Substr);
JOVALIN_BUILTIN(CompareStrings);

// Regular expressions (fn_regex.cpp).
JOVALIN_BUILTIN(Regexp);
JOVALIN_BUILTIN(RegexpMember);
JOVALIN_BUILTIN(RegexpReplace);

// Time (fn_time.cpp).
JOVALIN_BUILTIN(Time);
JOVALIN_BUILTIN(CurrentTime);
JOVALIN_BUILTIN(TimeZoneOffset);
JOVALIN_BUILTIN(DayTime);
JOVALIN_BUILTIN(MakeTime);
JOVALIN_BUILTIN(TimePart);
JOVALIN_BUILTIN(Interval);
JOVALIN_BUILTIN(SplitTime);
JOVALIN_BUILTIN(FormatTime);

// Rounding, power, quantize and random (fn_math.cpp).
JOVALIN_BUILTIN(Round);
JOVALIN_BUILTIN(PowQuantize);
JOVALIN_BUILTIN(Random);

// Version comparisons (fn_versions.cpp).
JOVALIN_BUILTIN(VersionCompare);
JOVALIN_BUILTIN(VersionInRange);

// Conditional, evaluation and introspection (fn_control.cpp).
JOVALIN_BUILTIN(IfThenElse);
JOVALIN_BUILTIN(Eval);
JOVALIN_BUILTIN(Unparse);
JOVALIN_BUILTIN(Unresolved);
JOVALIN_BUILTIN(Debug);

#undef JOVALIN_BUILTIN

}  // namespace jovalin::builtin
