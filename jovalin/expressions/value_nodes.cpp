// The members of Value that copy, compare or print the list or record a value
// holds: they need the complete nodes and the printer, so they live here,
// above values/, beside the nodes.
#include <memory>
#include <ostream>
#include <string>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/support/failure_exit.h"
#include "jovalin/values/time_util.h"
#include "jovalin/values/value.h"

namespace jovalin {

// A list or record value made shared owns a copy of what it borrowed.
std::shared_ptr<ExprList> Value::SharedCopyOf(const ExprList& list) {
  ExprTree* clone = list.Clone();
  if (!clone) return nullptr;
  return std::shared_ptr<ExprList>(static_cast<ExprList*>(clone));
}

std::shared_ptr<Jovalin> Value::SharedCopyOf(const Jovalin& record) {
  ExprTree* clone = record.Clone();
  if (!clone) return nullptr;
  return std::shared_ptr<Jovalin>(static_cast<Jovalin*>(clone));
}

namespace {

bool NodesIdentical(const ExprTree* a, const ExprTree* b) {
  if (!a || !b) return a == b;
  return a->IsIdentical(*b);
}

}  // namespace

bool Value::SameAs(const Value& other) const {
  if (tag_ != other.tag_) return false;
  switch (tag_) {
    case NullValue:
    case ErrorValue:
    case UndefinedValue: return true;
    case BooleanValue: return payload_.boolean == other.payload_.boolean;
    case IntegerValue: return payload_.integer == other.payload_.integer;
    case RealValue:
    case RelativeTimeValue: return payload_.real == other.payload_.real;
    case AbsoluteTimeValue:
      return payload_.absTime->secs == other.payload_.absTime->secs &&
             payload_.absTime->offset == other.payload_.absTime->offset;
    case StringValue: return *payload_.str == *other.payload_.str;
    case RecordValue: return NodesIdentical(payload_.record, other.payload_.record);
    case SharedRecordValue:
      return NodesIdentical(payload_.sharedRecord->get(), other.payload_.sharedRecord->get());
    case ListValue: return NodesIdentical(payload_.list, other.payload_.list);
    case SharedListValue:
      return NodesIdentical(payload_.sharedList->get(), other.payload_.sharedList->get());
    default: return false;
  }
}

void Value::WriteTo(std::ostream& os) const {
  switch (tag_) {
    case NullValue: os << "(null)"; return;
    case ErrorValue: os << "error"; return;
    case UndefinedValue: os << "undefined"; return;
    case BooleanValue: os << (payload_.boolean ? "true" : "false"); return;
    case IntegerValue: os << payload_.integer; return;
    case RealValue: os << payload_.real; return;
    case StringValue: os << *payload_.str; return;
    default: {
      std::string text;
      JovalinUnParser unparser;
      unparser.UnparseValue(text, *this);
      os << text;
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  v.WriteTo(os);
  return os;
}

bool ConvertToString(Value source, Value& out) {
  switch (source.GetType()) {
    case Value::UndefinedValue: out.AssignUndefined(); return false;
    case Value::ErrorValue: out.AssignError(); return false;
    case Value::StringValue: out.AssignString(*source.StringPtr()); return true;
    case Value::RelativeTimeValue: {
      double secs = 0;
      source.IsRelativeTimeValue(secs);
      std::string text;
      RelTimeToText(static_cast<double>(TruncateToInt64(secs)), text);
      out.AssignString(text);
      return true;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      source.IsAbsoluteTimeValue(t);
      std::string text;
      // A time beyond the calendar has no text: an error, not an empty string.
      if (!AbsTimeToText(t, text)) {
        out.AssignError();
        return false;
      }
      out.AssignString(text);
      return true;
    }
    case Value::BooleanValue:
    case Value::IntegerValue:
    case Value::RealValue:
    case Value::RecordValue:
    case Value::ListValue:
    case Value::SharedListValue:
    case Value::SharedRecordValue: {
      // The text of a list or record is a string the evaluation builds, and
      // may be far longer than the value: it keeps the size bound.
      std::string text;
      JovalinUnParser unparser;
      unparser.SetTextLimit(kBuiltSizeBound);
      unparser.UnparseValue(text, source);
      if (unparser.TextLimitReached() || text.size() > kBuiltSizeBound) {
        RefuseOversizedValue(out);
        return false;
      }
      out.AssignString(text);
      return true;
    }
    default: JOVALIN_FAILURE("Should not reach here");
  }
}

}  // namespace jovalin
