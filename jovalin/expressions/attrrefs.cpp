// Attribute references: resolution, evaluation and partial evaluation.
#include "jovalin/expressions/attrrefs.h"

#include <memory>
#include <new>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {

CurrentRecordGuard::CurrentRecordGuard(EvalContext& context)
    : context_(context), saved_(context.currentRecord) {}

CurrentRecordGuard::~CurrentRecordGuard() { context_.currentRecord = saved_; }

namespace {

Jovalin* RecordIn(const Value& value) {
  Jovalin* record = nullptr;
  return value.IsRecordValue(record) ? record : nullptr;
}

// Runs one step of evaluating what a reference names while it holds a unit
// of the depth budget, so chains and cycles of references end. With the
// budget spent, the step does not run: value becomes an error and the
// result is false.
template <typename Step>
bool SpendingDepth(EvalContext& context, Value& value, Step step) {
  if (context.Spending([&] {
        step();
        return true;
      })) {
    return true;
  }
  value.AssignError();
  return false;
}

// Evaluates what a reference found (step) as SpendingDepth does, unless
// the step is a cycle (StepUnderWay), which fails at once as an exhausted
// budget does.
template <typename Step>
bool SteppingInto(EvalContext& context, const ExprTree* found, ReferenceStep::Kind kind,
                  Value& value, Step step) {
  const StepUnderWay underWay(context, found, kind);
  if (underWay.EndsAsCycle(value)) return false;
  return SpendingDepth(context, value, step);
}

// A new reference with the scope expression (taken over); on allocation
// failure the scope expression is deleted, error 1 recorded and null given.
AttributeReference* ReferenceOver(ExprTree* scopeExpr, const std::string& name, bool absolute) {
  AttributeReference* ref = AttributeReference::Create(scopeExpr, name, absolute);
  if (ref == nullptr) {
    delete scopeExpr;
    RecordError(1, "");
  }
  return ref;
}

ExprList* ListIn(const Value& value) {
  ExprList* list = nullptr;
  return value.IsListValue(list) ? list : nullptr;
}

}  // namespace

AttributeReference::AttributeReference(const AttributeReference& other)
    : ExprTree(),
      scopeRecord_(other.scopeRecord_),
      scopeExpr_(other.scopeExpr_ != nullptr ? other.scopeExpr_->Clone() : nullptr),
      absolute_(other.absolute_),
      attrName_(other.attrName_) {}

AttributeReference& AttributeReference::operator=(const AttributeReference& other) {
  if (&other != this) {
    ExprTree* copy = other.scopeExpr_ != nullptr ? other.scopeExpr_->Clone() : nullptr;
    delete scopeExpr_;
    scopeExpr_ = copy;
    scopeRecord_ = other.scopeRecord_;
    absolute_ = other.absolute_;
    attrName_ = other.attrName_;
  }
  return *this;
}

AttributeReference::~AttributeReference() { delete scopeExpr_; }

AttributeReference* AttributeReference::Create(ExprTree* scopeExpr, std::string name,
                                               bool absolute) {
  return new (std::nothrow) AttributeReference(scopeExpr, std::move(name), absolute);
}

void AttributeReference::Decompose(ExprTree*& scopeExpr, std::string& name, bool& absolute) const {
  scopeExpr = scopeExpr_;
  name = attrName_;
  absolute = absolute_;
}

bool AttributeReference::SetParts(ExprTree* scopeExpr, const std::string& name, bool absolute) {
  if (scopeExpr != scopeExpr_) delete scopeExpr_;
  scopeExpr_ = scopeExpr;
  attrName_ = name;
  absolute_ = absolute;
  return true;
}

void AttributeReference::SetScope(Jovalin* scope) {
  scopeRecord_ = scope;
  if (scopeExpr_ != nullptr) scopeExpr_->SetScope(scope);
}

ExprTree* AttributeReference::Clone() const {
  ExprTree* scopeCopy = nullptr;
  if (scopeExpr_ != nullptr) {
    scopeCopy = scopeExpr_->Clone();
    if (scopeCopy == nullptr) return nullptr;
  }
  AttributeReference* copy = ReferenceOver(scopeCopy, attrName_, absolute_);
  if (copy == nullptr) return nullptr;
  copy->scopeRecord_ = scopeRecord_;
  return copy;
}

bool AttributeReference::IsIdentical(const ExprTree& other) const {
  const ExprTree* self = other.Itself();
  if (self == this) return true;
  if (self->NodeKind() != AttrRefNode) return false;
  const auto* ref = static_cast<const AttributeReference*>(self);
  if (ref->absolute_ != absolute_ || ref->attrName_ != attrName_) return false;
  if (scopeExpr_ == nullptr || ref->scopeExpr_ == nullptr) {
    return scopeExpr_ == ref->scopeExpr_;
  }
  return scopeExpr_->IsIdentical(*ref->scopeExpr_);
}

int AttributeReference::ResolveTarget(EvalContext& context, ExprTree*& found, bool wantSig,
                                      ExprTree*& sig, Value& keepAlive) const {
  found = nullptr;
  sig = nullptr;
  if (scopeExpr_ == nullptr) {
    Jovalin* start = absolute_ ? context.rootRecord : context.currentRecord;
    if (start == nullptr) return absolute_ ? RESOLVE_FAILED : RESOLVE_UNDEFINED;
    int code = start->LookupScoped(attrName_, found, context);
    if (code == RESOLVE_UNDEFINED && !absolute_ && start->GetFallbackScope() != nullptr) {
      code = start->GetFallbackScope()->LookupScoped(attrName_, found, context);
    }
    return code;
  }

  Value scope;
  const bool ok = wantSig ? scopeExpr_->ComputeWithSig(context, scope, sig)
                          : scopeExpr_->Compute(context, scope);
  if (!ok) return RESOLVE_FAILED;
  switch (scope.GetType()) {
    case Value::UndefinedValue: return RESOLVE_UNDEFINED;
    case Value::RecordValue:
    case Value::SharedRecordValue:
      keepAlive.AssignFrom(scope);
      return RecordIn(scope)->LookupScoped(attrName_, found, context);
    case Value::ListValue:
    case Value::SharedListValue: {
      const int code = Project(context, scope, wantSig, keepAlive);
      if (code == RESOLVE_FOUND) found = ListIn(keepAlive);
      return code;
    }
    default: return RESOLVE_ERROR;
  }
}

// Selects the name from every element of the list into a new list. The list
// and its (empty) scope record belong to the shared list value left in
// keepAlive.
int AttributeReference::Project(EvalContext& context, const Value& listValue, bool wantSig,
                                Value& keepAlive) const {
  const ExprList* list = ListIn(listValue);
  std::vector<ExprTree*> collected;
  auto fail = [&collected](int code) {
    for (ExprTree* tree : collected) delete tree;
    return code;
  };
  // Each selection spends one unit of the budget, and its fresh context
  // carries what is left, so a list that projects itself runs out of budget
  // instead of stack.
  if (!context.CanStepIn()) return RESOLVE_FAILED;
  // The new list holds a copy of every selected value: when a level of lists
  // projects the level below twice, the copies double at every level, so
  // the copies keep the size bound.
  const WorkMeter* meter = ActiveMeter();
  uint64_t copied = 0;
  for (const ExprTree* element : *list) {
    ExprTree* elementCopy = element->Clone();
    if (elementCopy == nullptr) return fail(RESOLVE_FAILED);
    AttributeReference selection(elementCopy, attrName_, false);
    EvalContext fresh;
    fresh.BindScope(context.currentRecord);
    fresh.depthBudget = context.depthBudget - 1;
    fresh.referenceSteps = context.referenceSteps;
    Value value;
    ExprTree* elementSig = nullptr;
    const bool ok = wantSig ? selection.ComputeWithSig(fresh, value, elementSig)
                            : selection.Compute(fresh, value);
    delete elementSig;
    if (!ok) return fail(RESOLVE_FAILED);

    ExprTree* tree = nullptr;
    const uint64_t builtBefore = meter != nullptr ? meter->BytesBuilt() : 0;
    if (const Jovalin* record = RecordIn(value)) {
      tree = record->Clone();
    } else if (const ExprList* inner = ListIn(value)) {
      tree = inner->Clone();
    } else {
      tree = Literal::FromValue(value, Value::NoFactor);
    }
    if (tree == nullptr) {
      RecordError(1, "");
      return fail(RESOLVE_FAILED);
    }
    collected.push_back(tree);
    if (meter != nullptr && (copied += meter->BytesBuilt() - builtBefore) > kBuiltSizeBound) {
      NoteSizeBoundMet();
      return fail(RESOLVE_ERROR);
    }
  }

  ExprList* projected = ExprList::FromVector(collected);
  if (projected == nullptr) return fail(RESOLVE_FAILED);
  auto* scope = new (std::nothrow) Jovalin();
  if (scope == nullptr) {
    delete projected;
    RecordError(1, "");
    return RESOLVE_FAILED;
  }
  projected->SetScope(scope);
  std::shared_ptr<ExprList> owner(projected, [scope](ExprList* l) {
    delete l;
    delete scope;
  });
  keepAlive.AssignSharedList(owner);
  return RESOLVE_FOUND;
}

bool AttributeReference::DoCompute(EvalContext& context, Value& value) const {
  CurrentRecordGuard guard(context);
  ExprTree* found = nullptr;
  ExprTree* sig = nullptr;
  Value keepAlive;
  switch (ResolveTarget(context, found, false, sig, keepAlive)) {
    case RESOLVE_FAILED: return false;
    case RESOLVE_UNDEFINED: value.AssignUndefined(); return true;
    case RESOLVE_ERROR: value.AssignError(); return true;
    default: break;
  }
  const StepUnderWay underWay(context, found, ReferenceStep::Compute);
  if (underWay.EndsAsCycle(value)) return false;
  const auto computeFound = [&] {
    bool ok = false;
    const bool stepped =
        SpendingDepth(context, value, [&] { ok = found->Compute(context, value); });
    if (stepped) DetachFrom(keepAlive, value);
    return stepped && ok;
  };
  // What the reference found is computed once per evaluation where nothing
  // in it can change (evaluation_bounds.h), so a chain that uses each level
  // twice costs a step per level, not two to the depth.
  WorkMeter* sharing = SharingMeter(context.traceOn);
  if (sharing == nullptr) return computeFound();
  SharedValueComputation shared(*sharing, context, found);
  if (shared.Reuse(value)) return true;
  shared.Begin();
  const bool ok = computeFound();
  shared.End(ok, value);
  return ok;
}

bool AttributeReference::DoComputeWithSig(EvalContext& context, Value& value,
                                          ExprTree*& sig) const {
  CurrentRecordGuard guard(context);
  sig = nullptr;
  ExprTree* found = nullptr;
  ExprTree* scopeSig = nullptr;
  Value keepAlive;
  switch (ResolveTarget(context, found, true, scopeSig, keepAlive)) {
    case RESOLVE_FAILED: delete scopeSig; return false;
    case RESOLVE_UNDEFINED: value.AssignUndefined(); break;
    case RESOLVE_ERROR: value.AssignError(); break;
    default: {
      bool ok = false;
      if (!SteppingInto(context, found, ReferenceStep::ComputeWithSig, value,
                        [&] { ok = found->Compute(context, value); }) ||
          !ok) {
        delete scopeSig;
        return false;
      }
      DetachFrom(keepAlive, value);
      break;
    }
  }
  sig = ReferenceOver(scopeSig, attrName_, absolute_);
  return sig != nullptr;
}

bool AttributeReference::DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                                  int*) const {
  CurrentRecordGuard guard(context);
  residual = nullptr;
  ExprTree* found = nullptr;
  ExprTree* sig = nullptr;
  Value keepAlive;
  const int code = ResolveTarget(context, found, false, sig, keepAlive);
  if (code == RESOLVE_FAILED) return false;
  if (code == RESOLVE_ERROR) {
    value.AssignError();
    return true;
  }

  if (code == RESOLVE_FOUND && found->NodeKind() != RecordNode) {
    ExprTree* reduced = nullptr;
    bool ok = false;
    if (!SteppingInto(context, found, ReferenceStep::Reduce, value,
                      [&] { ok = found->ReduceIn(context, value, reduced, nullptr); })) {
      return false;
    }
    if (reduced == nullptr) {
      DetachFrom(keepAlive, value);
      return ok;
    }
    if (context.inlineOnReduce) {
      residual = reduced;
      return ok;
    }
    delete reduced;
    value.AssignUndefined();
    residual = Clone();
    if (residual == nullptr) {
      RecordError(1, "");
      return false;
    }
    return ok;
  }

  if (code == RESOLVE_UNDEFINED && scopeExpr_ != nullptr && context.inlineOnReduce) {
    Value scopeValue;
    ExprTree* scopeResidual = nullptr;
    bool ok = false;
    if (!SpendingDepth(context, value, [&] {
          ok = scopeExpr_->ReduceIn(context, scopeValue, scopeResidual, nullptr);
        })) {
      return false;
    }
    if (ok && scopeResidual != nullptr) {
      residual = ReferenceOver(scopeResidual, attrName_, false);
      return residual != nullptr;
    }
    delete scopeResidual;
  }
  // A record, or nothing that can be resolved yet: the reference stays.
  if (code == RESOLVE_FOUND) value.AssignUndefined();
  residual = Clone();
  if (residual == nullptr) {
    RecordError(1, "");
    return false;
  }
  return true;
}

}  // namespace jovalin
