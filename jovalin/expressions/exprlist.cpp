// List expressions and their iterator.
#include "jovalin/expressions/exprlist.h"

#include <new>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {

ExprList::ExprList(const ExprList& other) : ExprTree() { CopyFrom(other); }

ExprList& ExprList::operator=(const ExprList& other) {
  if (&other != this) CopyFrom(other);
  return *this;
}

ExprList::~ExprList() { Clear(); }

ExprList* ExprList::FromVector(const Items& items) {
  auto* list = new (std::nothrow) ExprList(items);
  if (list == nullptr) RecordError(1, "");
  return list;
}

bool ExprList::CopyFrom(const ExprList& other) {
  scope_ = other.scope_;
  // With the room reserved up front, push_back below cannot reallocate, so it cannot throw and
  // lose a clone the list does not hold yet.
  exprList_.reserve(exprList_.size() + other.exprList_.size());
  for (const ExprTree* element : other.exprList_) {
    ExprTree* copy = element->Clone();
    // Clones made before the failure stay in exprList_, so destroying this list frees them; Clone
    // does just that when it gets false.
    if (copy == nullptr) {
      RecordError(1, "");
      return false;
    }
    exprList_.push_back(copy);
  }
  return true;
}

ExprList::iterator ExprList::Erase(const_iterator place) {
  delete *place;
  return exprList_.erase(place);
}

ExprList::iterator ExprList::Erase(const_iterator first, const_iterator last) {
  // The elements are freed while their pointers are still in the vector; erasing first would lose
  // them, since the vector holds plain pointers.
  for (auto it = first; it != last; ++it) delete *it;
  return exprList_.erase(first, last);
}

void ExprList::Clear() {
  for (ExprTree* element : exprList_) delete element;
  exprList_.clear();
}

ExprTree* ExprList::Clone() const {
  auto* copy = new (std::nothrow) ExprList();
  if (copy == nullptr) {
    RecordError(1, "");
    return nullptr;
  }
  if (!copy->CopyFrom(*this)) {
    delete copy;
    return nullptr;
  }
  return copy;
}

// Order counts: elements are compared pairwise by position. The size check comes first, so the
// loop's index is valid in both lists.
bool ExprList::IsIdentical(const ExprTree& other) const {
  const ExprTree* self = other.Itself();
  if (self == this) return true;
  if (self->NodeKind() != ExprListNode) return false;
  const auto* list = static_cast<const ExprList*>(self);
  if (list->exprList_.size() != exprList_.size()) return false;
  for (size_t i = 0; i < exprList_.size(); ++i) {
    if (!exprList_[i]->IsIdentical(*list->exprList_[i])) return false;
  }
  return true;
}

// The elements get the scope too, because ComputeListElement looks names up from the element's own
// ScopeRecord, not the list's.
void ExprList::SetScope(Jovalin* scope) {
  scope_ = scope;
  for (ExprTree* element : exprList_) element->SetScope(scope);
}

// The value refers to this list with its elements unevaluated; they are computed one at a time by
// ComputeListElement. When the clone fails, the result is false although value is already set.
bool ExprList::DoComputeWithSig(EvalContext&, Value& value, ExprTree*& sig) const {
  value.AssignList(const_cast<ExprList*>(this));
  sig = Clone();
  return sig != nullptr;
}

bool ExprList::DoCompute(EvalContext&, Value& value) const {
  value.AssignList(const_cast<ExprList*>(this));
  return true;
}

// A list reduces to a list, never to a plain value: the Value argument is left alone and the
// result goes to residual, which stays null on failure.
bool ExprList::DoReduce(EvalContext& context, Value&, ExprTree*& residual, int*) const {
  residual = nullptr;
  auto* reduced = new (std::nothrow) ExprList();
  if (reduced == nullptr) {
    RecordError(1, "");
    return false;
  }
  for (const ExprTree* element : exprList_) {
    Value value;
    ExprTree* tree = nullptr;
    if (!element->ReduceIn(context, value, tree, nullptr)) {
      delete reduced;
      return false;
    }
    // A null tree means the element reduced fully to a value, which is wrapped as a literal so
    // that the new list holds only expressions.
    if (tree == nullptr) tree = Literal::FromValue(value, Value::NoFactor);
    if (tree == nullptr) {
      RecordError(1, "");
      delete reduced;
      return false;
    }
    reduced->Append(tree);
  }
  residual = reduced;
  return true;
}

// False means the step was refused for lack of depth or stack, or was a cycle; value is then the
// error value and *sig is untouched. What the element's own Compute returns is not passed on.
bool ComputeListElement(const ExprTree* element, EvalContext& context, Value& value,
                        ExprTree** sig) {
  bool cycle = false;
  const bool stepped = context.Spending([&] {
    Jovalin* saved = context.currentRecord;
    // Must precede StepUnderWay, which records currentRecord as part of what identifies the step.
    // For l = { l[0] }, the second arrival at the element then matches the first and ends as a
    // cycle.
    context.currentRecord = element->ScopeRecord();
    // An element reached again while it is being evaluated (l = { l[0] })
    // is a cycle, which ends at once (StepUnderWay).
    const StepUnderWay underWay(
        context, element, sig != nullptr ? ReferenceStep::ComputeWithSig : ReferenceStep::Compute);
    cycle = underWay.EndsAsCycle(value);
    if (!cycle && sig != nullptr) {
      element->ComputeWithSig(context, value, *sig);
    } else if (!cycle) {
      element->Compute(context, value);
    }
    context.currentRecord = saved;
    return true;
  });
  if (!stepped) value.AssignError();
  return stepped && !cycle;
}

// --- iterator ---

void ExprListIterator::Initialize(const ExprList* list) {
  list_ = list;
  context_.BindScope(list != nullptr ? list->ScopeRecord() : nullptr);
  position_ = 0;
}

void ExprListIterator::ToFirst() {
  if (list_ != nullptr) position_ = 0;
}

void ExprListIterator::ToAfterLast() {
  if (list_ != nullptr) position_ = list_->size();
}

// With three elements 0 to 2 are accepted; 3, the place past the end, is reached through
// ToAfterLast. A refused index leaves the position as it was.
bool ExprListIterator::ToPosition(int index) {
  if (list_ == nullptr || index < 0 || static_cast<size_t>(index) >= list_->size()) return false;
  position_ = static_cast<size_t>(index);
  return true;
}

bool ExprListIterator::IsAtFirst() const { return list_ != nullptr && position_ == 0; }

// On an empty list this and IsAtFirst are both true.
bool ExprListIterator::IsAfterLast() const {
  return list_ != nullptr && position_ == list_->size();
}

const ExprTree* ExprListIterator::CurrentExpr() const {
  if (list_ == nullptr || position_ >= list_->size()) return nullptr;
  return list_->at(position_);
}

// Moves first, then reads: from the last of three elements the position becomes 3 and the result
// is null, and further calls stay there.
const ExprTree* ExprListIterator::NextExpr() {
  if (list_ == nullptr || position_ >= list_->size()) return nullptr;
  ++position_;
  return CurrentExpr();
}

// From past the end this gives the last element. At the first it gives null without moving, so
// CurrentExpr still gives the first.
const ExprTree* ExprListIterator::PrevExpr() {
  if (list_ == nullptr || position_ == 0) return nullptr;
  --position_;
  return CurrentExpr();
}

// A null element, as the moves give at either end, returns false with value untouched. A caller's
// context brings its own depth budget and root record; otherwise the one bound in Initialize
// serves.
bool ExprListIterator::Evaluate(const ExprTree* element, Value& value, ExprTree** sig,
                                EvalContext* context) {
  if (element == nullptr) return false;
  return ComputeListElement(element, context != nullptr ? *context : context_, value, sig);
}

bool ExprListIterator::CurrentValue(Value& value, EvalContext* context) {
  return Evaluate(CurrentExpr(), value, nullptr, context);
}

bool ExprListIterator::CurrentValue(Value& value, ExprTree*& sig, EvalContext* context) {
  return Evaluate(CurrentExpr(), value, &sig, context);
}

// The position moves even when the evaluation then fails. After Initialize the first element comes
// from CurrentValue, as this starts with the second.
bool ExprListIterator::NextValue(Value& value, EvalContext* context) {
  return Evaluate(NextExpr(), value, nullptr, context);
}

bool ExprListIterator::NextValue(Value& value, ExprTree*& sig, EvalContext* context) {
  return Evaluate(NextExpr(), value, &sig, context);
}

bool ExprListIterator::PrevValue(Value& value, EvalContext* context) {
  return Evaluate(PrevExpr(), value, nullptr, context);
}

bool ExprListIterator::PrevValue(Value& value, ExprTree*& sig, EvalContext* context) {
  return Evaluate(PrevExpr(), value, &sig, context);
}

}  // namespace jovalin
