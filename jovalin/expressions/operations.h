// Operator nodes: unary, binary (with the subscript), the conditional and
// explicit parentheses.
//
// Every node owns its operands. The kind numbers are stored in trees and used
// by the writers and the parser, so they never change. What an operator
// computes from operand values is ApplyOperator (operators.cpp); the three
// ways of evaluating a node (full, with the significant sub-expression, and
// partial with constant folding) are shared by all classes here.
#pragma once

#include "jovalin/expressions/exprtree.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

class Operation : public ExprTree {
 public:
  enum OpKind {
    NoOp = 0,
    LessThanOp = 1,
    LessOrEqualOp = 2,
    NotEqualOp = 3,
    EqualOp = 4,
    GreaterOrEqualOp = 5,
    GreaterThanOp = 6,
    IsOp = 7,
    IsntOp = 8,
    UnaryPlusOp = 9,
    UnaryMinusOp = 10,
    AdditionOp = 11,
    SubtractionOp = 12,
    MultiplicationOp = 13,
    DivisionOp = 14,
    ModulusOp = 15,
    LogicalNotOp = 16,
    LogicalOrOp = 17,
    LogicalAndOp = 18,
    BitwiseNotOp = 19,
    BitwiseOrOp = 20,
    BitwiseXorOp = 21,
    BitwiseAndOp = 22,
    LeftShiftOp = 23,
    RightShiftOp = 24,
    UnsignedRightShiftOp = 25,
    ParenthesesOp = 26,
    SubscriptOp = 27,
    TernaryOp = 28,
  };

  // Builds the concrete class for the kind: parentheses, unary (9, 10, 16,
  // 19), conditional (28) or binary (every other kind). Takes the operands
  // over on success only; on allocation failure records error 1 and gives null.
  static Operation* Create(OpKind kind, ExprTree* first, ExprTree* second = nullptr,
                           ExprTree* third = nullptr);
  // A node of the kind with a literal of the value on one side and the tree on
  // the other; null (the tree is then still the caller's) when the tree is
  // null or the node cannot be made.
  static Operation* MakeWithLeftValue(OpKind kind, const Value& value, ExprTree* tree);
  static Operation* MakeWithRightValue(OpKind kind, ExprTree* tree, const Value& value);

  static int PrecedenceOf(int kind);
  static bool IsStrictOperator(int kind);

  // The operator's result from operand values, and which operands decided it
  // (bit 1 first, 2 second, 4 third). The operands are working copies and may
  // be converted in place.
  static int ApplyOperator(int kind, Value& v1, Value& v2, Value& v3, bool valid1, bool valid2,
                           bool valid3, Value& result, EvalContext* context);
  static void ApplyToValues(int kind, Value& v1, Value& v2, Value& result);
  static void ApplyToValues(int kind, Value& v1, Value& v2, Value& v3, Value& result);

  Jovalin* ScopeRecord() const override { return scopeRecord_; }
  Kind NodeKind() const override { return OperationNode; }
  bool IsIdentical(const ExprTree& other) const override;

  bool DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& context, Value& value) const override;
  bool DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                int* pendingKind) const override;

  OpKind GetOpKind() const { return kind_; }
  // The kind and up to three operands (not copies); absent ones are null.
  void Decompose(OpKind& kind, ExprTree*& first, ExprTree*& second, ExprTree*& third) const;

  ExprTree* Clone() const override;
  void SetScope(Jovalin* scope) override;

 protected:
  // Takes the operands over; every class below keeps its own in the same
  // three slots, so copying, scoping and taking apart are done once here.
  Operation(OpKind kind, ExprTree* first, ExprTree* second, ExprTree* third)
      : kind_(kind), operands_{first, second, third} {}
  ~Operation() override;

  Jovalin* scopeRecord_ = nullptr;
  const OpKind kind_;
  ExprTree* const operands_[3];

 private:
  bool ShortCircuit(EvalContext& context, const Value& first, Value& result) const;
  bool ReduceNonAssociative(EvalContext& context, Value& value, ExprTree*& residual) const;
  bool ReduceOwnRule(EvalContext& context, Value& value, ExprTree*& residual) const;
  bool ReduceAssociative(EvalContext& context, Value& value, ExprTree*& residual,
                         int* pendingKind) const;
};

class Operation1 final : public Operation {
 public:
  Operation1(OpKind kind, ExprTree* operand) : Operation(kind, operand, nullptr, nullptr) {}
};

// Binary operators, the subscript among them.
class Operation2 final : public Operation {
 public:
  Operation2(OpKind kind, ExprTree* left, ExprTree* right)
      : Operation(kind, left, right, nullptr) {}
};

// a ? b : c, and the two-operand form a ? : c whose second operand is null.
class Operation3 final : public Operation {
 public:
  Operation3(ExprTree* first, ExprTree* second, ExprTree* third)
      : Operation(TernaryOp, first, second, third) {}
};

// Parentheses written in the text; they stop the regrouping of partial
// evaluation and are printed back.
class OperationParens final : public Operation {
 public:
  explicit OperationParens(ExprTree* operand)
      : Operation(ParenthesesOp, operand, nullptr, nullptr) {}
  bool DoCompute(EvalContext& context, Value& value) const override;
};

}  // namespace jovalin
