// Construction, copying, identity and scope of operator nodes.
#include "jovalin/expressions/operations.h"

#include <new>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {

namespace {

// Two absent operands match, but an absent one never matches a present one, so a ?: c is not
// identical to a ? b : c.
bool SameOperand(const ExprTree* a, const ExprTree* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->IsIdentical(*b);
}

// Clones each present operand; on any failure deletes the clones made and
// records error 1.
bool CloneOperands(ExprTree* const (&from)[3], ExprTree* (&to)[3]) {
  for (int i = 0; i < 3; ++i) {
    // Nulled before the test so that an absent operand reaches Create as null and not as an
    // indeterminate pointer.
    to[i] = nullptr;
    if (from[i] == nullptr) continue;
    to[i] = from[i]->Clone();
    if (to[i] == nullptr) {
      // Only slots before i hold clones at this point. They are left dangling, so a caller must
      // not touch the array after false.
      for (int j = 0; j < i; ++j) delete to[j];
      RecordError(1, "");
      return false;
    }
  }
  return true;
}

}  // namespace

// The unary and parentheses classes store only the first operand, so a second or third tree passed
// for them stays with the caller. A kind without a case of its own, NoOp included, becomes a
// binary node.
Operation* Operation::Create(OpKind kind, ExprTree* first, ExprTree* second, ExprTree* third) {
  Operation* node = nullptr;
  switch (kind) {
    case ParenthesesOp: node = new (std::nothrow) OperationParens(first); break;
    case UnaryPlusOp:
    case UnaryMinusOp:
    case LogicalNotOp:
    case BitwiseNotOp: node = new (std::nothrow) Operation1(kind, first); break;
    case TernaryOp: node = new (std::nothrow) Operation3(first, second, third); break;
    default: node = new (std::nothrow) Operation2(kind, first, second); break;
  }
  if (node == nullptr) RecordError(1, "");
  return node;
}

Operation* Operation::MakeWithLeftValue(OpKind kind, const Value& value, ExprTree* tree) {
  if (tree == nullptr) return nullptr;
  Literal* literal = Literal::FromValue(value, Value::NoFactor);
  if (literal == nullptr) return nullptr;
  Operation* node = Create(kind, literal, tree);
  // A failed Create has taken nothing over: the literal made here must go, while the tree is left
  // to the caller.
  if (node == nullptr) delete literal;
  return node;
}

// The side matters for kinds such as subtraction: tree x and value 3 give x - 3 here, but 3 - x
// from MakeWithLeftValue.
Operation* Operation::MakeWithRightValue(OpKind kind, ExprTree* tree, const Value& value) {
  if (tree == nullptr) return nullptr;
  Literal* literal = Literal::FromValue(value, Value::NoFactor);
  if (literal == nullptr) return nullptr;
  Operation* node = Create(kind, tree, literal);
  if (node == nullptr) delete literal;
  return node;
}

// A higher number binds tighter: multiplication (10) goes before addition (9). NoOp and
// ParenthesesOp have no rank and give -1.
int Operation::PrecedenceOf(int kind) {
  switch (kind) {
    case TernaryOp: return 0;
    case LogicalOrOp: return 1;
    case LogicalAndOp: return 2;
    case BitwiseOrOp: return 3;
    case BitwiseXorOp: return 4;
    case BitwiseAndOp: return 5;
    case NotEqualOp:
    case EqualOp:
    case IsOp:
    case IsntOp: return 6;
    case LessThanOp:
    case LessOrEqualOp:
    case GreaterOrEqualOp:
    case GreaterThanOp: return 7;
    case LeftShiftOp:
    case RightShiftOp:
    case UnsignedRightShiftOp: return 8;
    case AdditionOp:
    case SubtractionOp: return 9;
    case MultiplicationOp:
    case DivisionOp:
    case ModulusOp: return 10;
    case UnaryPlusOp:
    case UnaryMinusOp:
    case LogicalNotOp:
    case BitwiseNotOp: return 11;
    case SubscriptOp: return 12;
    default: return -1;
  }
}

// For a strict kind ApplyOperator settles error and undefined operands before the operator's own
// rule runs. || and && are left out because true || error is still true.
bool Operation::IsStrictOperator(int kind) {
  return kind != IsOp && kind != IsntOp && kind != LogicalOrOp && kind != LogicalAndOp &&
         kind != TernaryOp;
}

// Compares structure slot by slot and recursively, without evaluating or reordering: x + 1 is not
// identical to 1 + x.
bool Operation::IsIdentical(const ExprTree& other) const {
  const ExprTree* self = other.Itself();
  if (self == this) return true;
  if (self->NodeKind() != OperationNode) return false;
  const auto* op = static_cast<const Operation*>(self);
  OpKind k1, k2;
  ExprTree *a1, *b1, *c1, *a2, *b2, *c2;
  Decompose(k1, a1, b1, c1);
  op->Decompose(k2, a2, b2, c2);
  return k1 == k2 && SameOperand(a1, a2) && SameOperand(b1, b2) && SameOperand(c1, c2);
}

Operation::~Operation() {
  // Deletes the whole subtree through the operands' own destructors, so a tree may hang under one
  // node only.
  for (ExprTree* operand : operands_) delete operand;
}

ExprTree* Operation::Clone() const {
  ExprTree* copies[3];
  if (!CloneOperands(operands_, copies)) return nullptr;
  // Create picks the same class again: the kind alone decides it.
  Operation* node = Create(kind_, copies[0], copies[1], copies[2]);
  if (node == nullptr) {
    for (ExprTree* copy : copies) delete copy;
    return nullptr;
  }
  // Copied directly, without SetScope, because that would also overwrite the scopes of the operand
  // clones.
  node->scopeRecord_ = scopeRecord_;
  return node;
}

void Operation::SetScope(Jovalin* scope) {
  scopeRecord_ = scope;
  for (ExprTree* operand : operands_) {
    if (operand != nullptr) operand->SetScope(scope);
  }
}

void Operation::Decompose(OpKind& kind, ExprTree*& first, ExprTree*& second,
                          ExprTree*& third) const {
  kind = kind_;
  first = operands_[0];
  second = operands_[1];
  third = operands_[2];
}

bool OperationParens::DoCompute(EvalContext& context, Value& value) const {
  ExprTree* const operand = operands_[0];
  // Bypasses ApplyOperator, since the operand's value is already the result. An absent or failing
  // operand leaves error in value.
  if (operand == nullptr || !operand->Compute(context, value)) {
    value.AssignError();
    return false;
  }
  return true;
}

}  // namespace jovalin
