// Evaluation of operator nodes: full evaluation with short-circuiting, the
// significant sub-expression, and partial evaluation with constant folding
// and regrouping of associative operators.
#include <new>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"

namespace jovalin {

namespace {

bool IsErrorOrUndefined(const Value& v) {
  return v.GetType() == Value::ErrorValue || v.GetType() == Value::UndefinedValue;
}

// A tree for one side of a partial result: "value pending residual" as a node
// when an operator is pending, else the residual, else a literal of the value.
// Takes the residual over; null (the residual deleted) when a node cannot be
// made.
ExprTree* SideAsTree(const Value& value, ExprTree* residual, int pending) {
  if (pending != 0 && residual != nullptr) {
    ExprTree* node =
        Operation::MakeWithLeftValue(static_cast<Operation::OpKind>(pending), value, residual);
    if (node == nullptr) delete residual;
    return node;
  }
  if (residual != nullptr) return residual;
  return Literal::FromValue(value, Value::NoFactor);
}

// A new node of the kind over two trees; on failure both trees are deleted.
ExprTree* NodeOver(int kind, ExprTree* left, ExprTree* right) {
  if (left == nullptr || right == nullptr) {
    delete left;
    delete right;
    return nullptr;
  }
  Operation* node = Operation::Create(static_cast<Operation::OpKind>(kind), left, right);
  if (node == nullptr) {
    delete left;
    delete right;
  }
  return node;
}

// The operator applied to copies of two values.
void Applied(int kind, const Value& a, const Value& b, Value& result) {
  Value v1, v2;
  v1.AssignFrom(a);
  v2.AssignFrom(b);
  Operation::ApplyToValues(kind, v1, v2, result);
}

// The rest of a binary node's partial evaluation once its left operand gave
// v1 and r1 (taken over): reduces the right one, then applies the operator
// when both are known, else builds a node of the kind over what remains.
// applyContext is handed to the operator (the subscript needs the context).
bool ReduceRightAndJoin(int kind, Value& v1, ExprTree* r1, const ExprTree& b, EvalContext& context,
                        EvalContext* applyContext, Value& value, ExprTree*& residual) {
  Value v2;
  ExprTree* r2 = nullptr;
  if (!b.ReduceIn(context, v2, r2, nullptr)) {
    delete r1;
    return false;
  }
  if (r1 == nullptr && r2 == nullptr) {
    Value v3;
    Operation::ApplyOperator(kind, v1, v2, v3, true, true, false, value, applyContext);
    return true;
  }
  ExprTree* left = r1 != nullptr ? r1 : Literal::FromValue(v1, Value::NoFactor);
  ExprTree* right = r2 != nullptr ? r2 : Literal::FromValue(v2, Value::NoFactor);
  residual = NodeOver(kind, left, right);
  if (residual == nullptr) {
    RecordError(1, "");
    return false;
  }
  return true;
}

// One side of an associative operator after partial evaluation.
struct Side {
  Value value;
  ExprTree* residual = nullptr;
  int pending = 0;
};

// || and && with one side known: the known side alone may decide a
// boolean, and true && e is e whole. True when that settled the result (ok
// then says whether its node could be made); false when regrouping goes on.
bool SettledByKnownSide(int k, Side& s1, Side& s2, Value& value, ExprTree*& residual, int& pending,
                        bool& ok) {
  ExprTree*& r1 = s1.residual;
  ExprTree*& r2 = s2.residual;
  if ((r1 == nullptr) == (r2 == nullptr) ||
      (k != Operation::LogicalOrOp && k != Operation::LogicalAndOp)) {
    return false;
  }
  Value undefined;
  const bool leftKnown = r1 == nullptr;
  Value probe;
  if (leftKnown) {
    Applied(k, s1.value, undefined, probe);
  } else {
    Applied(k, undefined, s2.value, probe);
  }
  if (probe.GetType() == Value::BooleanValue) {
    value.AssignFrom(probe);
    delete r1;
    delete r2;
    r1 = r2 = nullptr;
    pending = 0;
    ok = true;
    return true;
  }
  bool known;
  const Value& knownValue = leftKnown ? s1.value : s2.value;
  if (k == Operation::LogicalAndOp && knownValue.IsBooleanValue(known) && known) {
    // true && e is e: the whole of e, with the constant its own chain
    // holds back (true && 1 + y leaves 1 + y, not y).
    Side& rest = leftKnown ? s2 : s1;
    residual = SideAsTree(rest.value, rest.residual, rest.pending);
    r1 = r2 = nullptr;
    value.AssignFrom(probe);
    pending = 0;
    ok = residual != nullptr;
    return true;
  }
  return false;
}

// Combines the two reduced sides of an associative operator of kind k into a
// value, a residual and the operator still pending between them, so that
// constants on either side of a chain such as 1 + x + 2 fold together. Takes
// both residuals over; false when a node cannot be made.
bool Regroup(int k, Side& s1, Side& s2, Value& value, ExprTree*& residual, int& pending) {
  residual = nullptr;
  pending = k;
  value.AssignUndefined();
  ExprTree*& r1 = s1.residual;
  ExprTree*& r2 = s2.residual;

  if (r1 == nullptr && r2 == nullptr) {
    Applied(k, s1.value, s2.value, value);
    pending = 0;
    return true;
  }
  bool settled_ok = false;
  if (SettledByKnownSide(k, s1, s2, value, residual, pending, settled_ok)) return settled_ok;
  // A side whose pending operator is not k cannot join k's chain: when the
  // other side does join it, make that side one tree first, so its constant
  // is not lost. When that tree cannot be made, both residuals are gone.
  auto asOneTree = [&](Side& side, ExprTree*& otherResidual) {
    side.residual = SideAsTree(side.value, side.residual, side.pending);
    side.pending = 0;
    if (side.residual != nullptr) return true;
    delete otherResidual;
    otherResidual = nullptr;
    pending = 0;
    return false;
  };
  if (s1.pending == k && s2.pending != 0 && s2.pending != k) {
    if (!asOneTree(s2, r1)) return false;
  } else if (s2.pending == k && s1.pending != 0 && s1.pending != k) {
    if (!asOneTree(s1, r2)) return false;
  }
  const int p1 = s1.pending, p2 = s2.pending;

  auto over = [&](ExprTree* left, ExprTree* right) {
    r1 = r2 = nullptr;
    residual = NodeOver(k, left, right);
    if (residual == nullptr) pending = 0;
    return residual != nullptr;
  };

  if (r1 == nullptr && p2 == 0) {
    residual = r2;
    r2 = nullptr;
    value.AssignFrom(s1.value);
    return true;
  }
  if (r1 != nullptr && r2 != nullptr && p1 == 0 && p2 == 0) {
    pending = 0;
    return over(r1, r2);
  }
  if (r2 == nullptr && p1 == 0) {
    residual = r1;
    r1 = nullptr;
    value.AssignFrom(s2.value);
    return true;
  }
  if (k == p1 && k == p2) {
    Applied(k, s1.value, s2.value, value);
    return over(r1, r2);
  }
  // Only one side continues k's chain: a bare constant on the other side
  // folds into its value, a tree there hangs under a new node.
  auto continueChain = [&](const Side& chain, ExprTree*& chainResidual,
                           const ExprTree* otherResidual) {
    if (otherResidual == nullptr) {
      Applied(k, s1.value, s2.value, value);
      residual = chainResidual;
      chainResidual = nullptr;
      return true;
    }
    value.AssignFrom(chain.value);
    return over(r1, r2);
  };
  if (k == p1) return continueChain(s1, r1, r2);
  if (k == p2) return continueChain(s2, r2, r1);
  pending = 0;
  ExprTree* left = SideAsTree(s1.value, r1, p1);
  r1 = nullptr;
  ExprTree* right = SideAsTree(s2.value, r2, p2);
  r2 = nullptr;
  return over(left, right);
}

bool IsNonAssociativeBinary(int kind) {
  return (kind >= Operation::LessThanOp && kind <= Operation::IsntOp) ||
         kind == Operation::SubtractionOp || kind == Operation::DivisionOp ||
         kind == Operation::ModulusOp ||
         (kind >= Operation::LeftShiftOp && kind <= Operation::UnsignedRightShiftOp);
}

bool IsUnary(int kind) {
  return kind == Operation::UnaryPlusOp || kind == Operation::UnaryMinusOp ||
         kind == Operation::LogicalNotOp || kind == Operation::BitwiseNotOp;
}

}  // namespace

bool Operation::ShortCircuit(EvalContext& context, const Value& first, Value& result) const {
  OpKind kind;
  ExprTree *a, *b, *c;
  Decompose(kind, a, b, c);
  bool truth;
  if (!first.TruthOf(truth)) return false;
  switch (kind) {
    case LogicalOrOp:
      if (!truth) return false;
      result.AssignBool(true);
      return true;
    case LogicalAndOp:
      if (truth) return false;
      result.AssignBool(false);
      return true;
    case TernaryOp:
      if (truth && b != nullptr) return b->Compute(context, result);
      if (!truth && b != nullptr && c != nullptr) return c->Compute(context, result);
      if (!truth && b == nullptr) return a->Compute(context, result);
      return false;
    default: return false;
  }
}

bool Operation::DoCompute(EvalContext& context, Value& value) const {
  OpKind kind;
  ExprTree* operands[3];
  Decompose(kind, operands[0], operands[1], operands[2]);
  Value values[3];
  bool valid[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    if (operands[i] == nullptr) continue;
    if (!operands[i]->Compute(context, values[i])) {
      value.AssignError();
      return false;
    }
    valid[i] = true;
    if (i == 0 && ShortCircuit(context, values[0], value)) return true;
  }
  ApplyOperator(kind, values[0], values[1], values[2], valid[0], valid[1], valid[2], value,
                &context);
  return true;
}

bool Operation::DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const {
  sig = nullptr;
  OpKind kind;
  ExprTree* operands[3];
  Decompose(kind, operands[0], operands[1], operands[2]);
  Value values[3];
  bool valid[3] = {false, false, false};
  ExprTree* sigs[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (operands[i] == nullptr) continue;
    if (!operands[i]->ComputeWithSig(context, values[i], sigs[i])) {
      for (ExprTree* s : sigs) delete s;
      value.AssignError();
      return false;
    }
    valid[i] = true;
  }
  // Whether an operand was error or undefined is judged on what it evaluated
  // to, before the operator converts its working copies.
  const bool plain1 = !IsErrorOrUndefined(values[0]);
  const bool plain2 = !IsErrorOrUndefined(values[1]);
  const int mask = ApplyOperator(kind, values[0], values[1], values[2], valid[0], valid[1],
                                 valid[2], value, &context);
  if (mask == 0) {
    for (ExprTree* s : sigs) delete s;
    value.AssignError();
    return false;
  }

  bool needNode = false;
  int chosen = -1;  // the operand whose tree stands for the result
  if (IsUnary(kind) || kind == ParenthesesOp) {
    if (plain1) {
      needNode = true;
    } else {
      chosen = 0;
    }
  } else if (kind == IsOp || kind == IsntOp) {
    needNode = true;
  } else if (kind == LogicalOrOp || kind == LogicalAndOp) {
    if ((mask & 3) == 3) {
      needNode = true;
    } else {
      chosen = (mask & 1) ? 0 : 1;
    }
  } else if (kind == TernaryOp) {
    chosen = (mask & 2) ? 1 : (mask & 4) ? 2 : 0;
  } else if (plain1 && plain2) {
    needNode = true;
  } else {
    chosen = (mask & 1) ? 0 : 1;
  }

  if (needNode) {
    ExprTree* node = Create(kind, sigs[0], sigs[1], nullptr);
    if (node == nullptr) {
      for (ExprTree* s : sigs) delete s;
      value.AssignError();
      return false;
    }
    sig = node;
    delete sigs[2];
    return true;
  }
  for (int i = 0; i < 3; ++i) {
    if (i == chosen) {
      sig = sigs[i];
    } else {
      delete sigs[i];
    }
  }
  return true;
}

bool Operation::DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                         int* pendingKind) const {
  residual = nullptr;
  const OpKind kind = GetOpKind();
  if (IsNonAssociativeBinary(kind)) {
    if (pendingKind != nullptr) *pendingKind = 0;
    return ReduceNonAssociative(context, value, residual);
  }
  if (IsUnary(kind) || kind == ParenthesesOp || kind == SubscriptOp || kind == TernaryOp) {
    return ReduceOwnRule(context, value, residual);
  }
  return ReduceAssociative(context, value, residual, pendingKind);
}

bool Operation::ReduceNonAssociative(EvalContext& context, Value& value,
                                     ExprTree*& residual) const {
  OpKind kind;
  ExprTree *a, *b, *c;
  Decompose(kind, a, b, c);
  Value v1;
  ExprTree* r1 = nullptr;
  if (!a->ReduceIn(context, v1, r1, nullptr)) return false;
  return ReduceRightAndJoin(kind, v1, r1, *b, context, nullptr, value, residual);
}

bool Operation::ReduceOwnRule(EvalContext& context, Value& value, ExprTree*& residual) const {
  OpKind kind;
  ExprTree *a, *b, *c;
  Decompose(kind, a, b, c);
  Value v1;
  ExprTree* r1 = nullptr;
  if (!a->ReduceIn(context, v1, r1, nullptr)) return false;

  if (kind == ParenthesesOp || IsUnary(kind)) {
    if (r1 == nullptr) {
      if (kind == ParenthesesOp) {
        value.AssignFrom(v1);
      } else {
        Value v2, v3;
        ApplyOperator(kind, v1, v2, v3, true, false, false, value, nullptr);
      }
      return true;
    }
    residual = Create(kind, r1);
    if (residual == nullptr) {
      delete r1;
      return false;
    }
    return true;
  }

  if (kind == SubscriptOp) {
    return ReduceRightAndJoin(kind, v1, r1, *b, context, &context, value, residual);
  }

  // The conditional.
  if (r1 == nullptr && v1.GetType() != Value::UndefinedValue) {
    if (b == nullptr) {
      value.AssignFrom(v1);
      return true;
    }
    bool truth;
    if (!v1.TruthOf(truth)) {
      value.AssignError();
      return true;
    }
    return (truth ? b : c)->ReduceIn(context, value, residual, nullptr);
  }
  if (r1 == nullptr) {
    r1 = a->Clone();
    if (r1 == nullptr) return false;
  }
  ExprTree* parts[2] = {nullptr, nullptr};
  ExprTree* operands[2] = {b, c};
  for (int i = 0; i < 2; ++i) {
    if (operands[i] == nullptr) continue;
    Value v;
    ExprTree* r = nullptr;
    if (!operands[i]->ReduceIn(context, v, r, nullptr)) {
      delete r1;
      delete parts[0];
      return false;
    }
    parts[i] = r != nullptr ? r : Literal::FromValue(v, Value::NoFactor);
    if (parts[i] == nullptr) {
      delete r1;
      delete parts[0];
      return false;
    }
  }
  residual = Create(TernaryOp, r1, parts[0], parts[1]);
  if (residual == nullptr) {
    delete r1;
    delete parts[0];
    delete parts[1];
    return false;
  }
  return true;
}

bool Operation::ReduceAssociative(EvalContext& context, Value& value, ExprTree*& residual,
                                  int* pendingKind) const {
  OpKind kind;
  ExprTree *a, *b, *c;
  Decompose(kind, a, b, c);
  Side sides[2];
  ExprTree* operands[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    if (operands[i] == nullptr) continue;
    if (!operands[i]->ReduceIn(context, sides[i].value, sides[i].residual, &sides[i].pending)) {
      delete sides[0].residual;
      return false;
    }
  }
  int pending = 0;
  if (!Regroup(kind, sides[0], sides[1], value, residual, pending)) {
    RecordError(1, "");
    return false;
  }
  if (pendingKind != nullptr) {
    *pendingKind = pending;
    return true;
  }
  if (pending != 0) {
    ExprTree* node = MakeWithLeftValue(static_cast<OpKind>(pending), value, residual);
    if (node == nullptr) {
      delete residual;
      residual = nullptr;
      RecordError(1, "");
      return false;
    }
    residual = node;
    value.AssignUndefined();
  }
  return true;
}

}  // namespace jovalin
