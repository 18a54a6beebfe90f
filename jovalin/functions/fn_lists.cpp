// List functions: membership, size, sum and mean, minimum and maximum,
// comparison of every element against a value, and the intersection of two
// delimited string lists. Elements are compared and added with the
// language's own operators, a list element on the left.
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/keyed_hash.h"

namespace jovalin::builtin {

namespace {

bool IsStructured(const Value& v) { return fn::IsList(v) || fn::IsRecord(v); }

bool IsNumber(const Value& v) {
  return v.GetType() == Value::IntegerValue || v.GetType() == Value::RealValue;
}

bool IsTrue(const Value& v) {
  bool b = false;
  return v.IsBooleanValue(b) && b;
}

// Evaluates the one list argument of sum, avg, min and max. False with the
// result set when the call ends here (ok tells whether it succeeded).
bool ListArgument(const Arguments& arguments, EvalContext& context, Value& list, Value& result,
                  bool& ok) {
  ok = true;
  if (arguments.size() != 1) {
    fn::Error(result);
    return false;
  }
  if (!fn::Evaluate(arguments[0], context, list, result)) {
    ok = false;
    return false;
  }
  fn::CheckTag(list);
  if (list.IsUndefinedValue()) {
    result.AssignUndefined();
    return false;
  }
  if (!fn::IsList(list)) {
    fn::Error(result);
    return false;
  }
  return true;
}

}  // namespace

bool Member(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 2) return fn::Error(result);
  const bool identity = EqualNoCase(name, "identicalmember");
  Value item, list;
  if (!fn::Evaluate(arguments[0], context, item, result)) return false;
  if (!fn::Evaluate(arguments[1], context, list, result)) return false;
  fn::CheckTag(item);
  fn::CheckTag(list);
  if (list.IsUndefinedValue()) return fn::Undefined(result);
  if (!identity && item.IsUndefinedValue()) return fn::Undefined(result);
  if (!fn::IsList(list) || IsStructured(item)) return fn::Error(result);
  if (!identity && item.IsErrorValue()) return fn::Error(result);

  const int op = identity ? Operation::IsOp : Operation::EqualOp;
  WorkCharge charge;
  for (const ExprTree* element : fn::ListElements(list)) {
    Value left;
    if (!fn::Evaluate(element, context, left, result)) return false;
    // The operator may convert its operands in place: each element meets a
    // copy of the item, read again.
    if (!charge.Bytes(fn::TextBytes(item))) return fn::Error(result);
    Value right(item);
    Operation::ApplyToValues(op, left, right, result);
    if (IsTrue(result)) return true;
  }
  result.AssignBool(false);
  return true;
}

bool Size(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  Value value;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  if (value.IsUndefinedValue()) return fn::Undefined(result);
  if (const std::string* s = value.StringPtr()) {
    result.AssignInt(static_cast<int64_t>(s->size()));
  } else if (fn::IsList(value)) {
    result.AssignInt(static_cast<int64_t>(fn::ListElements(value).size()));
  } else if (fn::IsRecord(value)) {
    Jovalin* record = nullptr;
    value.IsRecordValue(record);
    result.AssignInt(record ? static_cast<int64_t>(record->size()) : 0);  // own attributes only
  } else {
    fn::Error(result);
  }
  return true;
}

// The accumulator starts as the integer 0, so sum({ }) is 0; integers stay
// integers until a real joins.
bool SumAvg(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  Value list;
  bool ok = true;
  if (!ListArgument(arguments, context, list, result, ok)) return ok;
  const bool sum = EqualNoCase(name, "sum");

  Value total;
  total.AssignInt(0);
  int64_t count = 0;
  for (const ExprTree* element : fn::ListElements(list)) {
    Value v;
    if (!fn::Evaluate(element, context, v, result)) return false;
    if (!IsNumber(v)) return fn::Error(result);
    if (count == 0) {
      total = v;
    } else {
      Value next;
      Operation::ApplyToValues(Operation::AdditionOp, total, v, next);
      total = next;
    }
    ++count;
  }
  if (sum) {
    result = total;
    return true;
  }
  if (count == 0) return fn::Undefined(result);
  Value divisor;
  divisor.AssignReal(static_cast<double>(count));
  Operation::ApplyToValues(Operation::DivisionOp, total, divisor, result);
  return true;
}

// The comparisons convert in place, so an integer that meets a real (the
// kept best or a challenger) becomes a real: max of 3 and 2.5 is 3.0.
bool MinMax(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  Value list;
  bool ok = true;
  if (!ListArgument(arguments, context, list, result, ok)) return ok;
  const bool minimum = name[0] != '\0' && FoldAsciiCase(name[1]) == 'i';
  const int op = minimum ? Operation::LessThanOp : Operation::GreaterThanOp;

  Value best;
  bool first = true;
  for (const ExprTree* element : fn::ListElements(list)) {
    Value v;
    if (!fn::Evaluate(element, context, v, result)) return false;
    if (!IsNumber(v)) return fn::Error(result);
    if (first) {
      best = v;
      first = false;
      continue;
    }
    Value better;
    Operation::ApplyToValues(op, v, best, better);
    if (IsTrue(better)) best = v;
  }
  result = best;  // undefined for an empty list
  return true;
}

bool ListCompare(const char* name, const Arguments& arguments, EvalContext& context,
                 Value& result) {
  static const struct {
    const char* text;
    int op;
  } kOperators[] = {
      {"<", Operation::LessThanOp},    {"<=", Operation::LessOrEqualOp},
      {"!=", Operation::NotEqualOp},   {"==", Operation::EqualOp},
      {">", Operation::GreaterThanOp}, {">=", Operation::GreaterOrEqualOp},
      {"is", Operation::IsOp},         {"isnt", Operation::IsntOp},
  };
  if (arguments.size() != 3) return fn::Error(result);
  const bool any = EqualNoCase(name, "anycompare");

  Value opText;
  if (!fn::Evaluate(arguments[0], context, opText, result)) return false;
  fn::CheckTag(opText);
  if (opText.IsUndefinedValue()) return fn::Undefined(result);
  const std::string* text = opText.StringPtr();
  if (!text) return fn::Error(result);
  int op = -1;
  for (const auto& candidate : kOperators) {
    if (*text == candidate.text) op = candidate.op;
  }
  if (op < 0) return fn::Error(result);

  Value list;
  if (!fn::Evaluate(arguments[1], context, list, result)) return false;
  fn::CheckTag(list);
  if (list.IsUndefinedValue()) return fn::Undefined(result);
  if (!fn::IsList(list)) return fn::Error(result);

  Value against;
  if (!fn::Evaluate(arguments[2], context, against, result)) return false;
  fn::CheckTag(against);
  if (against.IsUndefinedValue()) return fn::Undefined(result);

  WorkCharge charge;
  for (const ExprTree* element : fn::ListElements(list)) {
    Value left;
    if (!fn::Evaluate(element, context, left, result)) return false;
    if (!charge.Bytes(fn::TextBytes(against))) return fn::Error(result);
    Value right(against), outcome;
    Operation::ApplyToValues(op, left, right, outcome);
    bool b = false;
    if (outcome.IsBooleanValue(b)) {
      if (b && any) {
        result.AssignBool(true);
        return true;
      }
      if (!b && !any) {
        result.AssignBool(false);
        return true;
      }
    } else if (outcome.IsUndefinedValue()) {
      result.AssignBool(false);
      return true;
    } else {
      return fn::Error(result);
    }
  }
  result.AssignBool(!any);
  return true;
}

namespace {

// Which bytes separate items: one look-up per byte of the lists, however
// many delimiters a peer gives.
class DelimiterTable {
 public:
  explicit DelimiterTable(std::string_view delimiters) {
    for (char c : delimiters) table_[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return table_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> table_{};
};

// The non-empty runs of bytes outside the delimiter set, borrowed from text;
// each byte read and each item made charged. Cut short (false) when that
// spent the meter.
bool SplitItems(std::string_view text, const DelimiterTable& delimiters,
                std::vector<std::string_view>& items, WorkCharge& charge) {
  if (!charge.Bytes(text.size())) return false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !delimiters[text[i]]) continue;
    if (i > start) {
      if (!charge.Items(1)) return false;
      items.push_back(text.substr(start, i - start));
    }
    start = i + 1;
  }
  return true;
}

// Lists this short compare every pair faster than they would fill a set.
constexpr size_t kPairsWorthASet = 64;

bool AnyShared(const std::vector<std::string_view>& first,
               const std::vector<std::string_view>& second, WorkCharge& charge) {
  if (first.size() * second.size() <= kPairsWorthASet) {
    for (std::string_view a : first) {
      for (std::string_view b : second) {
        if (a == b) return true;
      }
    }
    return false;
  }
  // The items are a peer's: the set's hash is keyed, so no list of them can
  // be made to collide. Each item is hashed, and so read, once more.
  std::unordered_set<std::string_view, KeyedHash> seen(second.begin(), second.end());
  for (std::string_view a : first) {
    if (!charge.Bytes(a.size())) return false;
    if (seen.count(a) != 0) return true;
  }
  return false;
}

}  // namespace

// Never fails: an argument that cannot be evaluated gives error and the call
// still succeeds.
bool StringListsIntersect(const char*, const Arguments& arguments, EvalContext& context,
                          Value& result) {
  if (arguments.size() != 2 && arguments.size() != 3) return fn::Error(result);
  Value values[3];
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!arguments[i]->Compute(context, values[i])) return fn::Error(result);
    fn::CheckTag(values[i]);
    if (values[i].IsErrorValue()) return fn::Error(result);
  }
  if (values[0].IsUndefinedValue() || values[1].IsUndefinedValue()) return fn::Undefined(result);
  std::string_view delimiters = " ,";
  if (arguments.size() == 3) {
    if (values[2].IsUndefinedValue()) return fn::Undefined(result);
    const std::string* given = values[2].StringPtr();
    if (!given) return fn::Error(result);
    if (!given->empty()) delimiters = *given;
  }
  const std::string* first = values[0].StringPtr();
  const std::string* second = values[1].StringPtr();
  if (!first || !second) return fn::Error(result);

  WorkCharge charge;
  if (!charge.Bytes(delimiters.size())) return fn::Error(result);
  const DelimiterTable table(delimiters);
  std::vector<std::string_view> itemsA, itemsB;
  if (!SplitItems(*first, table, itemsA, charge) || !SplitItems(*second, table, itemsB, charge)) {
    return fn::Error(result);
  }
  result.AssignBool(AnyShared(itemsA, itemsB, charge));
  return true;
}

}  // namespace jovalin::builtin
