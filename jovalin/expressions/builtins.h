// The built-in functions of the language, one implementation per family
// row. Several names share an implementation and it tells them apart by the
// name it is called with. fnCall.cpp writes them into the function table.
//
// How a built-in pays. A record from a peer may call any function on
// arguments as large as the size bound, so a built-in charges the meter in
// proportion to the work it does, where it does it (WorkCharge in
// work_charge.h): a step per item it visits (fn::ListElements pays for the
// items it hands out; ChargedItems pays as a loop goes), a step per eight
// bytes it scans, copies or compares (Bytes), the compile of a pattern by
// its length (Pattern). A value printed (string() of a list, unparse(), an
// error text) pays through the writer as its text grows (unparse.h), which
// stops at the size bound. The evaluator pays only for evaluating the
// arguments and for the bytes of the result. Work no charge can see runs
// under a limit taken from the steps left and charges what it used (a
// pattern match: MeteredPattern). No loop compares every item with every
// other: a set, a table or a sort makes it linear. A built-in may stop as
// soon as a charge fails; the call then gives the error value, whatever it
// answered. A test of a built-in's cost reads WorkMeter::StepsTaken around
// one evaluation of the call on arguments of n and of 2n items or bytes and
// checks that the steps grow with them (builtin_costs_test.cpp walks the
// whole table; a function added there without a row of its own fails it),
// never how long the call took.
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
