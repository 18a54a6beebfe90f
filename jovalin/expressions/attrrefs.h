// References to attributes: x, .x (from the outermost record of the scope
// chain) and e.x (selection from a record, or projection over a list).
//
// Evaluating a reference finds the bound expression through the record's
// scoped lookup and evaluates it in the record where it was found, spending
// one unit of the depth budget, so chains and cycles of references end in
// failure instead of exhausting the stack.
#pragma once

#include <string>
#include <utility>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

// Saves the context's current record and puts it back when the evaluation
// step is over, so sibling operands resolve from the same record. Used by
// evaluation and by the walks over references.
class CurrentRecordGuard {
 public:
  explicit CurrentRecordGuard(EvalContext& context);
  ~CurrentRecordGuard();
  CurrentRecordGuard(const CurrentRecordGuard&) = delete;
  CurrentRecordGuard& operator=(const CurrentRecordGuard&) = delete;

 private:
  EvalContext& context_;
  Jovalin* saved_;
};

class AttributeReference : public ExprTree {
 public:
  // Results of ResolveTarget.
  enum {
    RESOLVE_FAILED = 0,     // evaluation must stop with false
    RESOLVE_FOUND = 1,      // an expression, and the context's current record where it is bound
    RESOLVE_UNDEFINED = 2,  // nothing bound to the name
    RESOLVE_ERROR = 3,      // the scope expression gave something that cannot be selected from
  };

  AttributeReference() = default;
  // Takes the scope expression (may be null) over.
  AttributeReference(ExprTree* scopeExpr, std::string name, bool absolute)
      : scopeExpr_(scopeExpr), absolute_(absolute), attrName_(std::move(name)) {}
  AttributeReference(const AttributeReference& other);
  AttributeReference& operator=(const AttributeReference& other);
  ~AttributeReference() override;

  // The same as construction, on the heap; null when allocation fails.
  static AttributeReference* Create(ExprTree* scopeExpr, std::string name, bool absolute);

  // The scope expression (not a copy), the name and the absolute flag.
  void Decompose(ExprTree*& scopeExpr, std::string& name, bool& absolute) const;
  // The same parts without copying the name, for the writers.
  const ExprTree* Scope() const { return scopeExpr_; }
  const std::string& Name() const { return attrName_; }
  bool IsAbsolute() const { return absolute_; }
  bool SetParts(ExprTree* scopeExpr, const std::string& name, bool absolute);

  // Finds the expression the reference names without evaluating it. With
  // wantSig, sig receives the scope expression's significant tree (the
  // caller's). keepAlive receives what must outlive the found expression when
  // the reference itself had to create or borrow it: the shared list of a
  // projection over a list, or a shared record the scope expression produced.
  int ResolveTarget(EvalContext& context, ExprTree*& found, bool wantSig, ExprTree*& sig,
                    Value& keepAlive) const;

  Jovalin* ScopeRecord() const override { return scopeRecord_; }
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return AttrRefNode; }
  bool IsIdentical(const ExprTree& other) const override;
  void SetScope(Jovalin* scope) override;
  bool DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& context, Value& value) const override;
  bool DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                int* pendingKind) const override;

 private:
  int Project(EvalContext& context, const Value& listValue, bool wantSig, Value& keepAlive) const;

  Jovalin* scopeRecord_ = nullptr;
  ExprTree* scopeExpr_ = nullptr;
  bool absolute_ = false;
  std::string attrName_;
};

}  // namespace jovalin
