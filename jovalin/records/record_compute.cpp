// Evaluation of attributes and expressions with a record as their scope, and
// the typed reads of attributes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/record_eval.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {

// Resolves a name from a record, or takes an expression tree as given, and computes it in an
// EvalContext whose scope is that record. Name reads go through ComputeAttrIn, which passes one
// context to the lookup and then to the evaluation, because the lookup moves the context's current
// record. The Jovalin members each bind a new context on the stack, so evaluation state lasts for
// one call. The typed reads add a test or conversion of the resulting Value, so their false can
// mean a failed evaluation or a value of the wrong kind.
bool ComputeAttrIn(const Jovalin& record, const std::string& name, Value& value,
                   EvalContext& context) {
  ExprTree* expr = nullptr;
  // LookupScoped gives 1 for a bound name, 2 for an unbound one and 0 for a failure, such as
  // "toplevel" when the context has no root record.
  switch (record.LookupScoped(name, expr, context)) {
    case 1: {
      // The context's current record is now where the name is bound, so the
      // expression's own references resolve from there. Under a subscript
      // this is a step of the evaluation that asks, and may close a cycle.
      const StepUnderWay underWay(context, expr, ReferenceStep::Compute);
      if (underWay.EndsAsCycle(value)) return false;
      return expr->Compute(context, value);
    }
    // An unbound name counts as success, so callers must look at the value to tell it from a
    // computed result.
    case 2: value.AssignUndefined(); return true;
    default: return false;
  }
}

bool ComputeAttrWithBudget(const Jovalin& record, const std::string& name, Value& value,
                           int depthBudget, const ReferenceStep* stepsUnderWay) {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(&record));
  context.depthBudget = depthBudget;
  // Links the new context to the reference steps the caller already has open; without them a cycle
  // running through this call would not be seen as one.
  context.referenceSteps = stepsUnderWay;
  return ComputeAttrIn(record, name, value, context);
}

bool Jovalin::ComputeAttr(const std::string& name, Value& value) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  return ComputeAttrIn(*this, name, value, context);
}

// The tree is dereferenced unchecked and must not be null; ComputeExprTruth tests for that before
// calling.
bool Jovalin::ComputeExpr(const ExprTree* tree, Value& value) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  return tree->Compute(context, value);
}

bool Jovalin::ComputeExprWithSig(const ExprTree* tree, Value& value, ExprTree*& sig) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  return tree->ComputeWithSig(context, value, sig);
}

bool Jovalin::ReduceExpr(const ExprTree* tree, Value& value, ExprTree*& residual) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  return tree->ReduceIn(context, value, residual, nullptr);
}

bool Jovalin::ReduceExprInline(const ExprTree* tree, Value& value, ExprTree*& residual) const {
  EvalContext context;
  context.BindScope(const_cast<Jovalin*>(this));
  context.inlineOnReduce = true;
  return tree->ReduceIn(context, value, residual, nullptr);
}

bool Jovalin::ComputeExprText(const std::string& text, Value& value) const {
  JovalinParser parser;
  ExprTree* tree = parser.ParseExprString(text, /*full=*/false);
  // Text that does not parse leaves value untouched.
  if (tree == nullptr) return false;
  const bool ok = ComputeExpr(tree, value);
  delete tree;
  return ok;
}

// Failure also reads as false, so a caller cannot tell it from an expression that computed to
// false.
bool Jovalin::ComputeExprTruth(const ExprTree* tree) const {
  if (tree == nullptr) return false;
  Value value;
  if (!ComputeExpr(tree, value)) return false;
  bool truth;
  if (value.TruthOf(truth)) return truth;
  int64_t i;
  // Reached only when TruthOf declines the value: an integer 5 then counts as true, while 0 and
  // any non-integer count as false.
  return value.IsIntegerValue(i) && i != 0;
}

// --- typed reads ---

bool Jovalin::ComputeAttrBoolExact(const std::string& name, bool& out) const {
  Value value;
  return ComputeAttr(name, value) && value.IsBooleanValue(out);
}

bool Jovalin::ComputeAttrBool(const std::string& name, bool& out) const {
  Value value;
  return ComputeAttr(name, value) && value.TruthOf(out);
}

bool Jovalin::ComputeAttrInt64Exact(const std::string& name, int64_t& out) const {
  Value value;
  return ComputeAttr(name, value) && value.IsIntegerValue(out);
}

bool Jovalin::ComputeAttrIntExact(const std::string& name, int32_t& out) const {
  int64_t wide;
  if (!ComputeAttrInt64Exact(name, wide)) return false;
  // Keeps the low 32 bits without a range check: 4294967301 (2^32 + 5) is stored as 5.
  out = static_cast<int32_t>(static_cast<uint32_t>(wide));
  return true;
}

bool Jovalin::ComputeAttrLongExact(const std::string& name, int32_t& out) const {
  return ComputeAttrIntExact(name, out);
}

bool Jovalin::ComputeAttrRealExact(const std::string& name, double& out) const {
  Value value;
  return ComputeAttr(name, value) && value.IsRealValue(out);
}

bool Jovalin::ComputeAttrInt(const std::string& name, int32_t& out) const {
  Value value;
  // Unlike the Exact read, which accepts only what IsIntegerValue does, this leaves the conversion
  // to NumberAsInt.
  return ComputeAttr(name, value) && value.NumberAsInt(out);
}

bool Jovalin::ComputeAttrLong(const std::string& name, int32_t& out) const {
  Value value;
  return ComputeAttr(name, value) && value.NumberAsLong(out);
}

bool Jovalin::ComputeAttrInt64(const std::string& name, int64_t& out) const {
  Value value;
  return ComputeAttr(name, value) && value.NumberAsInt64(out);
}

bool Jovalin::ComputeAttrReal(const std::string& name, double& out) const {
  Value value;
  return ComputeAttr(name, value) && value.NumberAsReal(out);
}

bool Jovalin::ComputeAttrString(const std::string& name, std::string& out) const {
  Value value;
  return ComputeAttr(name, value) && value.IsStringValue(out);
}

bool Jovalin::ComputeAttrStringBuf(const std::string& name, char* buffer, int size) const {
  // With no room even for the terminating NUL there is nothing to write.
  if (buffer == nullptr || size <= 0) return false;
  std::string text;
  if (!ComputeAttrString(name, text)) return false;
  std::strncpy(buffer, text.c_str(), static_cast<size_t>(size));
  // strncpy writes no terminator when the text fills the buffer, so the last byte is always
  // overwritten. With size 4, "hello" becomes "hel", and the call still returns true.
  buffer[size - 1] = '\0';
  return true;
}

bool Jovalin::ComputeAttrStringDup(const std::string& name, char*& out) const {
  std::string text;
  if (!ComputeAttrString(name, text)) return false;
  // The caller owns the block and must release it with free, not delete. An empty string still
  // gets one byte for its terminator, and out is assigned only on success.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  out = copy;
  return true;
}

}  // namespace jovalin
