// The expression node interface.
//
// Every expression is a tree of nodes derived from ExprTree: literals,
// attribute references, operations, function calls, records, expression lists
// and cache envelopes. A tree owns its sub-trees; no node owns its scope
// record. The virtual operations keep this order: destructor, ScopeRecord,
// Clone, NodeKind, AsJovalin, Itself, ItselfMutable, IsIdentical, SetScope,
// DoComputeWithSig, DoCompute, DoReduce.
//
// Evaluating operations return false when evaluation failed (allocation,
// exhausted depth budget, an absolute reference without a root record, a
// failure passed up); the error value is an ordinary successful result.
#pragma once

#include "jovalin/expressions/eval_context.h"
#include "jovalin/support/node_pool.h"
#include "jovalin/values/value.h"

namespace jovalin {

class Jovalin;

// Nodes come from the per-thread node cache (node_pool.h).
class ExprTree : public PooledNode {
 public:
  enum Kind : int32_t {
    LiteralNode = 0,
    AttrRefNode = 1,
    OperationNode = 2,
    FunctionCallNode = 3,
    RecordNode = 4,
    ExprListNode = 5,
    EnvelopeNode = 6,
  };

  using DebugPrinter = void (*)(const char* line);

  ExprTree() = default;
  ExprTree(const ExprTree&) = delete;
  ExprTree& operator=(const ExprTree&) = delete;

  virtual ~ExprTree();
  // The record in which this node's attribute references resolve.
  virtual Jovalin* ScopeRecord() const = 0;
  // Deep copy with the same scope record; null when a copy fails.
  virtual ExprTree* Clone() const = 0;
  virtual Kind NodeKind() const = 0;
  // For a record: stores it into *record (when given) and returns true.
  virtual bool AsJovalin(Jovalin** record) const;
  virtual const ExprTree* Itself() const;
  virtual ExprTree* ItselfMutable();
  // Structural identity; implementations compare against other.Itself().
  virtual bool IsIdentical(const ExprTree& other) const = 0;
  virtual void SetScope(Jovalin* scope) = 0;
  // Evaluates and builds the significant sub-expression (owned by the caller).
  virtual bool DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const = 0;
  virtual bool DoCompute(EvalContext& ctx, Value& value) const = 0;
  // Partial evaluation: a value and no tree, or a residual tree owned by the
  // caller. opKind, when given, receives an operator kind for regrouping.
  virtual bool DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind) const = 0;

  // Evaluation entry points. Compute and ComputeWithSig write a trace line
  // after the evaluation when the context asks for one.
  bool Compute(EvalContext& ctx, Value& value) const;
  bool ComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const;
  bool ComputeStandalone(Value& value) const;
  bool ComputeStandaloneWithSig(Value& value, ExprTree*& sig) const;
  bool Reduce(Value& value, ExprTree*& residual) const;
  bool ReduceIn(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind = nullptr) const;
  void AttachScope(Jovalin* scope) { SetScope(scope); }
  bool operator==(const ExprTree& other) const { return IsIdentical(other); }

  // Tracing.
  static void SetDebugPrinter(DebugPrinter printer);
  static DebugPrinter GetDebugPrinter();
  static void TraceLine(const ExprTree& node, const Value& value, double elapsedSecs);
  // Writes the tree's pretty-printed text and a line end to standard output.
  static void PrintToStdout(const ExprTree* tree);
  // Sum of the key's eight bytes modulo the table size.
  static unsigned AddressHash(const void* const& key, unsigned tableSize);
};

}  // namespace jovalin
