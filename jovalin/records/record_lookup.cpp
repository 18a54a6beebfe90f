// Scoped name lookup: a record's own bindings and chained parents, then the
// records that enclose it, and the special names that stand for records of
// the scope chain itself.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/lenient_semantics.h"

namespace jovalin {

namespace {

// Shorter names first; names of one length in case-blind byte order.
struct SpecialNameOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return CompareNoCase(a, b) < 0;
  }
};

using SpecialNameSet = std::set<std::string, SpecialNameOrder>;

SpecialNameSet& SpecialNames() {
  static SpecialNameSet names{"toplevel", "root", "self", "parent"};
  return names;
}

bool IsNamed(const std::string& name, const char* special) { return EqualNoCase(name, special); }

// The call of the built-in time that the lenient name CurrentTime stands for:
// made once, on first use, and never given a scope.
ExprTree* CurrentTimeExpr() {
  static std::shared_ptr<ExprTree> expr;
  if (!expr) {
    std::vector<ExprTree*> noArguments;
    expr.reset(FunctionCall::MakeFunctionCall("time", noArguments));
  }
  return expr.get();
}

}  // namespace

void Jovalin::SetLenientSemantics(bool on) {
  StoreLenientSwitch(on);
  if (on) {
    SpecialNames().insert("my");
    SpecialNames().insert("CurrentTime");
  } else {
    SpecialNames().erase("my");
    SpecialNames().erase("CurrentTime");
  }
}

int Jovalin::LookupScoped(const std::string& name, ExprTree*& expr, EvalContext& context) const {
  expr = nullptr;
  Jovalin* const start = const_cast<Jovalin*>(this);
  Jovalin* record = start;
  // A second cursor moving at half speed: meeting it again means the
  // enclosing chain loops without passing through the start.
  Jovalin* trailing = start;
  bool moveTrailing = false;
  while (record != nullptr) {
    context.currentRecord = record;
    expr = record->LookupExpr(name);
    if (expr != nullptr) return 1;
    Jovalin* up = record == context.rootRecord ? nullptr : record->ScopeRecord();
    // A special name ends the search at the first record that does not bind
    // it, so only the start record ever needs the test.
    if (record == start && SpecialNames().count(name) != 0) {
      if (IsNamed(name, "toplevel") || IsNamed(name, "root")) {
        expr = context.rootRecord;
        return expr != nullptr ? 1 : 0;
      }
      if (IsNamed(name, "self") || IsNamed(name, "my")) {
        expr = record;
        return 1;
      }
      if (IsNamed(name, "parent")) {
        expr = up;
        return up != nullptr ? 1 : 2;
      }
      expr = CurrentTimeExpr();
      return expr != nullptr ? 1 : 2;
    }
    if (up == start) return 2;
    record = up;
    if (moveTrailing) trailing = trailing->ScopeRecord();
    moveTrailing = !moveTrailing;
    if (record == trailing) return 2;
  }
  return 2;
}

ExprTree* Jovalin::LookupScopedExpr(const std::string& name, Jovalin*& record) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  ExprTree* expr = nullptr;
  if (LookupScoped(name, expr, context) != 1) {
    record = nullptr;
    return nullptr;
  }
  record = context.currentRecord;
  return expr;
}

}  // namespace jovalin
