// List expressions such as { 1, a + 2 }, and the iterator that walks them.
//
// A list owns its element trees. Evaluating a list does not evaluate its
// elements: the value is a list value pointing at the list itself, and
// consumers evaluate elements on demand (ComputeListElement), each step
// spending one unit of the context's depth budget.
#pragma once

#include <cstddef>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

class ExprList : public ExprTree {
 public:
  using Items = std::vector<ExprTree*>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  ExprList() = default;
  // Takes the trees over without cloning them.
  explicit ExprList(const Items& items) : exprList_(items) {}
  ExprList(const ExprList& other);
  ExprList& operator=(const ExprList& other);
  ~ExprList() override;

  // A new list owning the trees; null (error 1, the trees still the caller's)
  // when it cannot be allocated.
  static ExprList* FromVector(const Items& items);

  // Takes the other list's scope and appends a clone of each of its elements;
  // false (error 1) at the first element that cannot be cloned.
  bool CopyFrom(const ExprList& other);

  void Append(ExprTree* tree) { exprList_.push_back(tree); }
  iterator Insert(const_iterator place, ExprTree* tree) { return exprList_.insert(place, tree); }
  iterator Erase(const_iterator place);
  iterator Erase(const_iterator first, const_iterator last);
  void Clear();
  // The element pointers in order, borrowed.
  void CollectItems(Items& out) const { out = exprList_; }

  size_t size() const { return exprList_.size(); }
  bool empty() const { return exprList_.empty(); }
  ExprTree* at(size_t index) const { return exprList_[index]; }
  iterator begin() { return exprList_.begin(); }
  iterator end() { return exprList_.end(); }
  const_iterator begin() const { return exprList_.begin(); }
  const_iterator end() const { return exprList_.end(); }

  Jovalin* ScopeRecord() const override { return scope_; }
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return ExprListNode; }
  bool IsIdentical(const ExprTree& other) const override;
  void SetScope(Jovalin* scope) override;
  bool DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& context, Value& value) const override;
  bool DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                int* pendingKind) const override;

 private:
  Jovalin* scope_ = nullptr;
  Items exprList_;
};

// Evaluates one list element as lists evaluate them: in the element's own
// scope record, spending one unit of the depth budget. False only when the
// budget is exhausted (the value is then error); a failing element still
// gives true with the value it left.
bool ComputeListElement(const ExprTree* element, EvalContext& context, Value& value,
                        ExprTree** sig = nullptr);

class ExprListIterator {
 public:
  ExprListIterator() = default;
  explicit ExprListIterator(const ExprList* list) { Initialize(list); }

  void Initialize(const ExprList* list);
  void ToFirst();
  void ToAfterLast();
  bool ToPosition(int index);
  bool IsAtFirst() const;
  bool IsAfterLast() const;

  const ExprTree* CurrentExpr() const;
  const ExprTree* NextExpr();
  const ExprTree* PrevExpr();

  // The element taken as CurrentExpr/NextExpr/PrevExpr take it, evaluated in
  // the given context or, without one, in the iterator's own.
  bool CurrentValue(Value& value, EvalContext* context = nullptr);
  bool CurrentValue(Value& value, ExprTree*& sig, EvalContext* context = nullptr);
  bool NextValue(Value& value, EvalContext* context = nullptr);
  bool NextValue(Value& value, ExprTree*& sig, EvalContext* context = nullptr);
  bool PrevValue(Value& value, EvalContext* context = nullptr);
  bool PrevValue(Value& value, ExprTree*& sig, EvalContext* context = nullptr);

 private:
  bool Evaluate(const ExprTree* element, Value& value, ExprTree** sig, EvalContext* context);

  const ExprList* list_ = nullptr;
  EvalContext context_;
  size_t position_ = 0;
};

}  // namespace jovalin
