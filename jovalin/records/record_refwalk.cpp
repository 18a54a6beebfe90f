// Walks over an expression tree that list the attribute names it refers to:
// names bound in the root record (internal), names that resolve to nothing
// (external), and unresolved names sorted by the record through which they
// were looked up (per record). Each step into an expression found elsewhere
// spends one unit of the depth budget, so reference cycles end in failure.
#include <string>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/expr_cache.h"

namespace jovalin {

namespace {

enum class WalkMode { Internal, External, PerRecord };

class RefWalker {
 public:
  RefWalker(WalkMode mode, EvalContext& context) : mode_(mode), context_(context) {}

  NameSet* names_ = nullptr;
  bool full_names_ = false;
  Jovalin::PortRefMap* port_refs_ = nullptr;
  const Jovalin* collector_ = nullptr;

  bool Walk(const ExprTree* tree);

 private:
  bool WalkRecord(const Jovalin& record);
  bool WalkReference(const AttributeReference& ref);
  bool StartFromScope(const ExprTree* scopeExpr, const std::string& name, Value& scope,
                      Jovalin*& start, bool& done);
  void AddPortName(const Jovalin* record, const std::string& name);

  WalkMode mode_;
  EvalContext& context_;
};

bool RefWalker::Walk(const ExprTree* tree) {
  if (tree == nullptr) return false;
  // The walk follows references into what they name, so a chain that names
  // each level twice would double it at every level: each node is a step of
  // the evaluation's work.
  if (!ChargeWork(1)) return false;
  switch (tree->NodeKind()) {
    case ExprTree::LiteralNode: return true;
    case ExprTree::AttrRefNode: return WalkReference(static_cast<const AttributeReference&>(*tree));
    case ExprTree::OperationNode: {
      Operation::OpKind kind;
      ExprTree* operands[3];
      static_cast<const Operation*>(tree)->Decompose(kind, operands[0], operands[1], operands[2]);
      for (const ExprTree* operand : operands) {
        if (operand != nullptr && !Walk(operand)) return false;
      }
      return true;
    }
    case ExprTree::FunctionCallNode: {
      std::string name;
      std::vector<ExprTree*> args;
      static_cast<const FunctionCall*>(tree)->Decompose(name, args);
      for (const ExprTree* argument : args) {
        if (!Walk(argument)) return false;
      }
      return true;
    }
    case ExprTree::RecordNode:
      // Inside a scope expression the record only names where to look.
      if (mode_ == WalkMode::Internal && context_.inScopeWalk) return true;
      return WalkRecord(static_cast<const Jovalin&>(*tree));
    case ExprTree::ExprListNode:
      for (const ExprTree* element : static_cast<const ExprList&>(*tree)) {
        if (!context_.Spending([&] { return Walk(element); })) return false;
      }
      return true;
    case ExprTree::EnvelopeNode: {
      const ExprTree* inner =
          CachedExprEnvelope::Materialize(static_cast<const CachedExprEnvelope&>(*tree));
      return inner != nullptr && Walk(inner);
    }
    default: return false;
  }
}

// The attributes of a nested record refer to names from that record.
bool RefWalker::WalkRecord(const Jovalin& record) {
  CurrentRecordGuard guard(context_);
  context_.currentRecord = const_cast<Jovalin*>(&record);
  Jovalin::AttrList attrs;
  record.CollectAttrs(attrs);
  for (const auto& attr : attrs) {
    if (!context_.Spending([&] { return Walk(attr.second); })) return false;
  }
  return true;
}

void RefWalker::AddPortName(const Jovalin* record, const std::string& name) {
  const auto entry = port_refs_->find(record);
  if (entry != port_refs_->end()) entry->second.insert(name);
}

// Decides the start record of a selection e.x from the value of e. done is
// set (with the walk's result) when the reference needs no lookup.
bool RefWalker::StartFromScope(const ExprTree* scopeExpr, const std::string& name, Value& scope,
                               Jovalin*& start, bool& done) {
  done = true;
  if (mode_ == WalkMode::Internal) {
    const bool wasInScope = context_.inScopeWalk;
    context_.inScopeWalk = true;
    const bool ok = Walk(scopeExpr);
    context_.inScopeWalk = wasInScope;
    if (!ok) return false;
  }
  if (!scopeExpr->Compute(context_, scope)) return false;
  Jovalin* record = nullptr;
  scope.IsRecordValue(record);
  if (scope.GetType() == Value::UndefinedValue) {
    if (mode_ == WalkMode::Internal) return true;
    if (mode_ == WalkMode::External && full_names_) {
      std::string text;
      JovalinUnParser printer;
      printer.Unparse(text, scopeExpr);
      if (printer.TextLimitReached()) return false;  // no name of that length is kept
      names_->insert(text + "." + name);
      return true;
    }
    return context_.Spending([&] { return Walk(scopeExpr); });
  }
  if (record == nullptr) return false;
  if (mode_ == WalkMode::PerRecord && record != collector_ &&
      port_refs_->find(record) == port_refs_->end()) {
    return false;
  }
  start = record;
  done = false;
  return true;
}

bool RefWalker::WalkReference(const AttributeReference& ref) {
  ExprTree* scopeExpr;
  std::string name;
  bool absolute;
  ref.Decompose(scopeExpr, name, absolute);

  Jovalin* start = nullptr;
  // Holds the scope's value while the walk runs inside it: a record made by
  // the scope expression (splittime(t).Year) lives only as long as the value.
  Value scope;
  if (scopeExpr != nullptr) {
    bool done;
    const bool ok = StartFromScope(scopeExpr, name, scope, start, done);
    if (done) return ok;
  } else {
    start = absolute ? context_.rootRecord : context_.currentRecord;
    if (start == nullptr) return !absolute;
  }

  CurrentRecordGuard guard(context_);
  ExprTree* found = nullptr;
  switch (start->LookupScoped(name, found, context_)) {
    case 0: return false;
    case 2:
      if (mode_ == WalkMode::External) {
        names_->insert(name);
      } else if (mode_ == WalkMode::PerRecord) {
        AddPortName(start, name);
      }
      return true;
    default: break;
  }
  if (mode_ == WalkMode::Internal && context_.currentRecord == context_.rootRecord &&
      context_.rootRecord->LookupExpr(name) != nullptr) {
    names_->insert(name);
  }
  // The found expression's own references resolve from where it is bound.
  return context_.Spending([&] { return Walk(found); });
}

}  // namespace

bool Jovalin::WalkInternalRefs(const ExprTree* tree, EvalContext& context, NameSet& names) const {
  const MeteredEvaluation evaluation;
  RefWalker walker(WalkMode::Internal, context);
  walker.names_ = &names;
  return walker.Walk(tree);
}

bool Jovalin::WalkExternalRefs(const ExprTree* tree, EvalContext& context, NameSet& names,
                               bool fullNames) const {
  const MeteredEvaluation evaluation;
  RefWalker walker(WalkMode::External, context);
  walker.names_ = &names;
  walker.full_names_ = fullNames;
  return walker.Walk(tree);
}

bool Jovalin::WalkPortRefs(const ExprTree* tree, const Jovalin* collector, EvalContext& context,
                           PortRefMap& refs) const {
  const MeteredEvaluation evaluation;
  RefWalker walker(WalkMode::PerRecord, context);
  walker.port_refs_ = &refs;
  walker.collector_ = collector;
  return walker.Walk(tree);
}

namespace {

// This record is the root of the walk even when it is nested elsewhere.
void RootAt(const Jovalin* self, EvalContext& context) {
  Jovalin* record = const_cast<Jovalin*>(self);
  context.rootRecord = record;
  context.currentRecord = record;
}

}  // namespace

bool Jovalin::CollectInternalRefs(const ExprTree* tree, NameSet& names, bool) const {
  EvalContext context;
  RootAt(this, context);
  return WalkInternalRefs(tree, context, names);
}

bool Jovalin::CollectExternalRefs(const ExprTree* tree, NameSet& names, bool fullNames) const {
  EvalContext context;
  RootAt(this, context);
  return WalkExternalRefs(tree, context, names, fullNames);
}

bool Jovalin::CollectPortRefs(const ExprTree* tree, PortRefMap& refs) const {
  EvalContext context;
  RootAt(this, context);
  return WalkPortRefs(tree, this, context, refs);
}

}  // namespace jovalin
