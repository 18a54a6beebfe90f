// Functions that steer evaluation or look at expressions rather than values:
// ifThenElse, eval, unparse, unresolved and debug.
#include <pcre.h>

#include <memory>
#include <string>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/functions/metered_pattern.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin::builtin {

// Evaluates only the chosen branch. Numbers choose by being non-zero, in
// strict mode too; anything else that is not a boolean gives error.
bool IfThenElse(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 3) return fn::Error(result);
  Value condition;
  if (!fn::Evaluate(arguments[0], context, condition, result)) return false;
  fn::CheckTag(condition);
  bool choice = false;
  int64_t i = 0;
  double r = 0;
  if (condition.IsUndefinedValue()) return fn::Undefined(result);
  if (condition.IsBooleanValue(choice)) {
  } else if (condition.IsIntegerValue(i)) {
    choice = i != 0;
  } else if (condition.IsRealValue(r)) {
    choice = r != 0.0;  // a NaN is true
  } else {
    return fn::Error(result);
  }
  return fn::Evaluate(arguments[choice ? 1 : 2], context, result, result);
}

namespace {

// A record or list value may point into the tree that eval has just read
// (eval("[a = 1]") or eval("{ 1, 2 }")): the value then shares that tree, so
// it stays valid after the call. Any other value lets the tree go.
void KeepTreeForResult(ExprTree* tree, Value& result) {
  // The last share of the tree goes with owner unless the result holds it.
  const std::shared_ptr<ExprTree> owner(tree);
  HoldWith(owner, result);
}

}  // namespace

// Parses the text of its argument and evaluates it where the call stands.
// Each level spends one unit of the depth budget, so an attribute bound to
// eval of its own name ends in failure instead of recursing without end.
bool Eval(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  Value value, text;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  if (!ConvertToString(value, text) || !text.StringPtr()) return fn::Error(result);
  if (!context.CanStepIn()) {
    result.AssignError();
    return false;
  }
  // The parser reads every byte; the nodes it makes pay for themselves.
  if (!WorkCharge().Bytes(text.StringPtr()->size())) return fn::Error(result);
  JovalinParser parser;
  ExprTree* tree = parser.ParseExprString(*text.StringPtr(), true);  // the whole text
  if (!tree) return fn::Error(result);

  --context.depthBudget;
  tree->SetScope(context.currentRecord);
  const bool ok = tree->Compute(context, result);
  ++context.depthBudget;
  if (!ok) {
    delete tree;
    result.AssignError();
    return false;
  }
  KeepTreeForResult(tree, result);
  return true;
}

// The text of the expression bound to the referenced name, as the indenting
// writer prints it; empty when nothing is bound to that text. The reference
// itself is never evaluated. The writer pays for the text as it grows; a
// text past the size bound is the error value.
bool Unparse(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1 || arguments[0]->NodeKind() != ExprTree::AttrRefNode) {
    return fn::Error(result);
  }
  PrettyPrint printer;
  std::string name, text;
  printer.Unparse(name, arguments[0]);
  if (context.currentRecord && !printer.TextLimitReached()) {
    if (const ExprTree* bound = context.currentRecord->LookupExpr(name)) {
      printer.Unparse(text, bound);
    }
  }
  if (printer.TextLimitReached()) {
    RefuseOversizedValue(result);
    return true;
  }
  result.AssignString(text);
  return true;
}

namespace {

bool StartsWithTarget(const std::string& name) {
  return name.size() >= 7 && EqualNoCase(std::string_view(name).substr(0, 7), "target.");
}

// The external references of a found expression, by full name.
void CollectReferences(const ExprTree* found, EvalContext& context, NameSet& names) {
  if (!found || !context.currentRecord) return;
  if (!context.currentRecord->WalkExternalRefs(found, context, names, true)) names.clear();
}

}  // namespace

// unresolved(ref) lists the names the bound expression needs that nothing
// defines, joined by commas; unresolved(ref, pattern) says whether one of
// them matches the pattern (case-blind).
bool Unresolved(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if ((arguments.size() != 1 && arguments.size() != 2) ||
      arguments[0]->NodeKind() != ExprTree::AttrRefNode) {
    return fn::Error(result);
  }
  const auto* reference = static_cast<const AttributeReference*>(arguments[0]);

  // The lookup moves the current record to where the name is bound; the
  // caller's context gets its own back before the call returns.
  Jovalin* const callerRecord = context.currentRecord;
  struct Restore {
    EvalContext& context;
    Jovalin* record;
    ~Restore() { context.currentRecord = record; }
  } restore{context, callerRecord};

  ExprTree* found = nullptr;
  ExprTree* sig = nullptr;
  Value keepAlive;
  if (reference->ResolveTarget(context, found, false, sig, keepAlive) !=
      AttributeReference::RESOLVE_FOUND) {
    return fn::Undefined(result);
  }
  Jovalin* const foundIn = context.currentRecord;

  Value patternValue;  // the pattern's text, kept while the pattern lives
  MeteredPattern pattern;
  const bool withPattern = arguments.size() == 2;
  if (withPattern) {
    context.currentRecord = callerRecord;
    if (!arguments[1]->Compute(context, patternValue) || !patternValue.StringPtr()) {
      result.AssignError();
      return false;
    }
    if (!pattern.Compile(*patternValue.StringPtr(), PCRE_CASELESS)) return fn::Error(result);
  }

  // Walking the found expression steps into it as evaluation does (the walk
  // computes scope expressions, which may call unresolved again), so it
  // spends a unit of the depth budget, and a walk of an expression already
  // being walked is a cycle that fails at once (StepUnderWay).
  NameSet names;
  context.currentRecord = foundIn;
  const StepUnderWay underWay(context, found, ReferenceStep::UnresolvedWalk);
  if (underWay.EndsAsCycle(result)) return false;
  if (!context.Spending([&] {
        CollectReferences(found, context, names);
        return true;
      })) {
    result.AssignError();
    return false;
  }

  std::string joined;
  bool first = true;
  WorkCharge charge;
  for (const std::string& full : ChargedItems(names, charge)) {
    const std::string name = StartsWithTarget(full) ? full.substr(7) : full;
    charge.Bytes(name.size());
    if (withPattern) {
      int ovector[6];
      const int rc =
          pattern.Match(name.c_str(), static_cast<int>(name.size()), 0, PCRE_NOTEMPTY, ovector, 6);
      if (rc > 0) {
        result.AssignBool(true);
        return true;
      }
      // A match that reached its bounds decides nothing: error, not false.
      if (rc != PCRE_ERROR_NOMATCH) return fn::Error(result);
    } else {
      if (!first) joined += ',';
      joined += name;
      first = false;
    }
  }
  if (withPattern) {
    result.AssignBool(false);
  } else {
    result.AssignString(joined);
  }
  return true;
}

// Evaluates its argument with tracing on, then traces the argument itself.
bool Debug(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  const bool wasTracing = context.traceOn;
  context.traceOn = true;
  const bool ok = arguments[0]->Compute(context, result);
  context.traceOn = wasTracing;
  if (!ok) {
    result.AssignError();
    return false;
  }
  ExprTree::TraceLine(*arguments[0], result, 0.0);
  return true;
}

}  // namespace jovalin::builtin
