/*
 * Runs the evaluation and reduction of expression trees under a shared work meter, and prints
 * trace lines. The public entry points look for an active meter: the outermost call on a thread
 * installs one, and the calls made for sub-trees find it and spend from the same budget. Both
 * paths end in a step helper, which takes one step, runs the node's virtual Do method and charges
 * for a long string result. The two compute helpers then trace the result if the context asks for
 * it.
 */
#include "jovalin/expressions/exprtree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"

namespace jovalin {

namespace {

// While this is null, TraceLine drops its finished line.
ExprTree::DebugPrinter debugPrinter = nullptr;

// Literals and operations are left out of the trace, and TraceLine itself leaves out records. The
// steps trace after DoCompute returns, so the lines of sub-trees come before the line of the node
// that holds them.
void TraceIfAsked(const EvalContext& ctx, const ExprTree& node, const Value& value) {
  if (!ctx.traceOn) return;
  const ExprTree::Kind kind = node.NodeKind();
  if (kind == ExprTree::LiteralNode || kind == ExprTree::OperationNode) return;
  ExprTree::TraceLine(node, value, 0.0);
}

// A string value costs by its length: making it, and each copy the
// evaluation hands on, is work in proportion.
void ChargeString(WorkMeter& meter, const Value& value) {
  // The division rounds down, so a string of two and a half times kBytesPerStep costs two extra
  // steps, and one shorter than kBytesPerStep costs none.
  if (const std::string* text = value.StringPtr(); text && text->size() >= kBytesPerStep) {
    meter.Charge(text->size() / kBytesPerStep);
  }
}

// One step of each entry point under the given meter. A spent meter fails
// the step at once, as an exhausted depth budget does.
[[gnu::always_inline]] inline bool ComputeStep(const ExprTree& tree, WorkMeter& meter,
                                               EvalContext& ctx, Value& value) {
  // Tested before DoCompute, so a spent meter stops the recursion here instead of one level
  // deeper. The value is set because the caller's variable may still hold an earlier result.
  if (!meter.Step(ctx.depthBudget)) {
    value.AssignError();
    return false;
  }
  const bool ok = tree.DoCompute(ctx, value);
  // The charge does not change ok: this result stands, and its cost counts against later steps.
  ChargeString(meter, value);
  TraceIfAsked(ctx, tree, value);
  return ok;
}

[[gnu::always_inline]] inline bool ComputeWithSigStep(const ExprTree& tree, WorkMeter& meter,
                                                      EvalContext& ctx, Value& value,
                                                      ExprTree*& sig) {
  if (!meter.Step(ctx.depthBudget)) {
    // The caller owns sig, so it must not keep a stale pointer when no node ran.
    sig = nullptr;
    value.AssignError();
    return false;
  }
  const bool ok = tree.DoComputeWithSig(ctx, value, sig);
  ChargeString(meter, value);
  TraceIfAsked(ctx, tree, value);
  return ok;
}

[[gnu::always_inline]] inline bool ReduceStep(const ExprTree& tree, WorkMeter& meter,
                                              EvalContext& ctx, Value& value, ExprTree*& residual,
                                              int* opKind) {
  if (!meter.Step(ctx.depthBudget)) {
    residual = nullptr;
    value.AssignError();
    return false;
  }
  const bool ok = tree.DoReduce(ctx, value, residual, opKind);
  ChargeString(meter, value);
  return ok;
}

// A nested step, under the meter installed further out. Out of line, so that
// the entry point only tests for a meter and jumps here or to the outermost
// path below, and sets up no frame for either.
// Its arguments come in the entry point's order, the meter last, so the jump
// moves none of them.
[[gnu::noinline]] bool ComputeNested(const ExprTree& tree, EvalContext& ctx, Value& value,
                                     WorkMeter& meter) {
  return ComputeStep(tree, meter, ctx, value);
}

[[gnu::noinline]] bool ComputeWithSigNested(const ExprTree& tree, EvalContext& ctx, Value& value,
                                            ExprTree*& sig, WorkMeter& meter) {
  return ComputeWithSigStep(tree, meter, ctx, value, sig);
}

[[gnu::noinline]] bool ReduceNested(const ExprTree& tree, EvalContext& ctx, Value& value,
                                    ExprTree*& residual, int* opKind, WorkMeter& meter) {
  return ReduceStep(tree, meter, ctx, value, residual, opKind);
}

// The outermost entry point on a thread installs the meter here.
[[gnu::noinline]] bool ComputeOutermost(const ExprTree& tree, EvalContext& ctx, Value& value) {
  // This object must outlive the step: nested entry points reach its meter through ActiveMeter
  // while this frame is running.
  MeteredEvaluation evaluation;
  return ComputeStep(tree, evaluation.Meter(), ctx, value);
}

[[gnu::noinline]] bool ComputeWithSigOutermost(const ExprTree& tree, EvalContext& ctx, Value& value,
                                               ExprTree*& sig) {
  MeteredEvaluation evaluation;
  return ComputeWithSigStep(tree, evaluation.Meter(), ctx, value, sig);
}

[[gnu::noinline]] bool ReduceOutermost(const ExprTree& tree, EvalContext& ctx, Value& value,
                                       ExprTree*& residual, int* opKind) {
  MeteredEvaluation evaluation;
  return ReduceStep(tree, evaluation.Meter(), ctx, value, residual, opKind);
}

bool IsUnboundCall(const ExprTree& node) {
  return node.NodeKind() == ExprTree::FunctionCallNode &&
         !static_cast<const FunctionCall&>(node).HasImplementation();
}

}  // namespace

ExprTree::~ExprTree() = default;

// For other node kinds *record is left untouched, so callers must look at the return value. A null
// pointer just asks whether this is a record.
bool ExprTree::AsJovalin(Jovalin** record) const {
  if (NodeKind() != RecordNode) return false;
  if (record) *record = const_cast<Jovalin*>(static_cast<const Jovalin*>(this));
  return true;
}

// The default for a node that stands for itself. IsIdentical compares against the other tree's
// Itself, so a node that wraps another can override this to be compared by its content.
const ExprTree* ExprTree::Itself() const { return this; }

ExprTree* ExprTree::ItselfMutable() { return this; }

// Every entry point spends one step of the evaluation's meter, installing
// the meter when it is the outermost one.
bool ExprTree::Compute(EvalContext& ctx, Value& value) const {
  WorkMeter* meter = ActiveMeter();
  // Most calls come from inside another evaluation, hence the branch hint towards the nested path.
  if (__builtin_expect(meter == nullptr, false)) return ComputeOutermost(*this, ctx, value);
  return ComputeNested(*this, ctx, value, *meter);
}

bool ExprTree::ComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const {
  WorkMeter* meter = ActiveMeter();
  if (__builtin_expect(meter == nullptr, false)) {
    return ComputeWithSigOutermost(*this, ctx, value, sig);
  }
  return ComputeWithSigNested(*this, ctx, value, sig, *meter);
}

// The context is new, with its own depth budget, but the meter need not be: called during another
// evaluation on this thread, this still spends the outer meter's steps.
bool ExprTree::ComputeStandalone(Value& value) const {
  EvalContext ctx;
  ctx.BindScope(ScopeRecord());
  return Compute(ctx, value);
}

bool ExprTree::ComputeStandaloneWithSig(Value& value, ExprTree*& sig) const {
  EvalContext ctx;
  ctx.BindScope(ScopeRecord());
  return ComputeWithSig(ctx, value, sig);
}

bool ExprTree::Reduce(Value& value, ExprTree*& residual) const {
  EvalContext ctx;
  ctx.BindScope(ScopeRecord());
  return ReduceIn(ctx, value, residual, nullptr);
}

bool ExprTree::ReduceIn(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind) const {
  WorkMeter* meter = ActiveMeter();
  if (__builtin_expect(meter == nullptr, false)) {
    return ReduceOutermost(*this, ctx, value, residual, opKind);
  }
  return ReduceNested(*this, ctx, value, residual, opKind, *meter);
}

void ExprTree::SetDebugPrinter(DebugPrinter printer) { debugPrinter = printer; }

ExprTree::DebugPrinter ExprTree::GetDebugPrinter() { return debugPrinter; }

void ExprTree::TraceLine(const ExprTree& node, const Value& value, double elapsedSecs) {
  if (node.NodeKind() == RecordNode) return;

  std::string nodeText;
  PrettyPrint printer;
  printer.Unparse(nodeText, &node);

  std::string line = "Jovalin debug: ";
  // Zero means that no time was measured. Otherwise seconds become milliseconds: 0.0015 prints as
  // [1.50000ms].
  if (elapsedSecs != 0.0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.5fms", elapsedSecs * 1000);
    line += "[";
    line += buf;
    line += "] ";
  }
  line += nodeText;
  line += " --> ";

  char num[64];
  // Each case ends the line itself, so a new value type needs a case here or its line gets neither
  // a result nor a line end.
  switch (value.GetType()) {
    case Value::NullValue: line += "NULL\n"; break;
    case Value::ErrorValue:
      // Tested first because an unbound call gives the error value without recording a text, so
      // LastErrorText could speak of something else.
      if (IsUnboundCall(node)) {
        line += "ERROR (function is not defined)\n";
      } else if (!LastErrorText.empty()) {
        line += "ERROR (" + LastErrorText + ")\n";
      } else {
        line += "ERROR\n";
      }
      break;
    case Value::UndefinedValue: line += "UNDEFINED\n"; break;
    case Value::BooleanValue: {
      bool b = false;
      value.IsBooleanValue(b);
      line += b ? "TRUE\n" : "FALSE\n";
      break;
    }
    case Value::IntegerValue: {
      int64_t i = 0;
      value.IsIntegerValue(i);
      std::snprintf(num, sizeof num, "%lld\n", static_cast<long long>(i));
      line += num;
      break;
    }
    case Value::RealValue: {
      double r = 0;
      value.IsRealValue(r);
      std::snprintf(num, sizeof num, "%g\n", r);
      line += num;
      break;
    }
    case Value::RelativeTimeValue: line += "RELATIVE TIME\n"; break;
    case Value::AbsoluteTimeValue: line += "ABSOLUTE TIME\n"; break;
    case Value::StringValue:
      line += *value.StringPtr();
      line += "\n";
      break;
    case Value::RecordValue: line += "JOVALIN\n"; break;
    case Value::ListValue: line += "LIST\n"; break;
    case Value::SharedListValue: line += "SLIST\n"; break;
    case Value::SharedRecordValue: line += "SJOVALIN\n"; break;
  }

  if (debugPrinter) debugPrinter(line.c_str());
}

void ExprTree::PrintToStdout(const ExprTree* tree) {
  std::string text;
  PrettyPrint printer;
  printer.Unparse(text, tree);
  // Written by length, so a zero byte inside the text does not cut the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

unsigned ExprTree::AddressHash(const void* const& key, unsigned tableSize) {
  unsigned char bytes[sizeof(void*)];
  // Copies the bytes of the pointer itself, not what it points to.
  std::memcpy(bytes, &key, sizeof bytes);
  unsigned sum = 0;
  for (unsigned char b : bytes) sum += b;
  // A key with bytes 1 and 2 and the rest zero sums to 3, which is slot 1 in a table of 2. A table
  // size of 0 gives 0 instead of a division by zero.
  return tableSize ? sum % tableSize : 0;
}

}  // namespace jovalin
