#include "jovalin/functions/fn_support.h"

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/support/failure_exit.h"

namespace jovalin::fn {

std::vector<ExprTree*> ListElements(const Value& listValue) {
  std::vector<ExprTree*> elements;
  ExprList* list = nullptr;
  if (listValue.IsListValue(list) && list) list->CollectItems(elements);
  // Each item handed out is visited by the caller: it costs its step here,
  // and a list past what is left gives none.
  if (!WorkCharge().Items(elements.size())) elements.clear();
  return elements;
}

void ImpossibleValue() {
  FailureFile = "jovalin/fnCall";
  FailureLine = __LINE__;
  FailureExit("Should not reach here");
}

void CheckTag(const Value& v) {
  switch (v.GetType()) {
    case Value::ErrorValue:
    case Value::UndefinedValue:
    case Value::BooleanValue:
    case Value::IntegerValue:
    case Value::RealValue:
    case Value::RelativeTimeValue:
    case Value::AbsoluteTimeValue:
    case Value::StringValue:
    case Value::RecordValue:
    case Value::ListValue:
    case Value::SharedListValue:
    case Value::SharedRecordValue: return;
    default: ImpossibleValue();
  }
}

bool TextOf(const Value& v, std::string& text, Value& result) {
  CheckTag(v);
  if (const std::string* s = v.StringPtr()) {
    text = *s;
    WorkCharge().Bytes(text.size());
    return true;
  }
  Value converted;
  ConvertToString(v, converted);
  if (const std::string* s = converted.StringPtr()) {
    text = *s;
    // The writer paid for the print; this pays for the copy.
    WorkCharge().Bytes(text.size());
    return true;
  }
  if (converted.IsUndefinedValue()) {
    result.AssignUndefined();
  } else {
    result.AssignError();
  }
  return false;
}

}  // namespace jovalin::fn
