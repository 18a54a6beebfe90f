// The one switch over value types that the classic, XML and JSON writers
// share. Each writer says how it writes every kind of value; the switch takes
// the payload out of the value once and calls the matching member:
//
//   WriteNull() WriteError() WriteUndefined() WriteBool(bool)
//   WriteInteger(int64_t) WriteReal(double) WriteRelTime(double secs)
//   WriteAbsTime(const AbsTime&) WriteString(const std::string&)
//   WriteRecord(const Jovalin*) WriteList(const ExprList*)
//
// Records and lists may be null (a value that lost its payload). A tag
// outside the table writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "jovalin/values/value.h"

namespace jovalin {

template <class Writer>
void SwitchOnValue(const Value& value, Writer& writer) {
  switch (value.GetType()) {
    case Value::NullValue: writer.WriteNull(); return;
    case Value::ErrorValue: writer.WriteError(); return;
    case Value::UndefinedValue: writer.WriteUndefined(); return;
    case Value::BooleanValue: {
      bool b = false;
      value.IsBooleanValue(b);
      writer.WriteBool(b);
      return;
    }
    case Value::IntegerValue: {
      int64_t i = 0;
      value.IsIntegerValue(i);
      writer.WriteInteger(i);
      return;
    }
    case Value::RealValue: {
      double r = 0;
      value.IsRealValue(r);
      writer.WriteReal(r);
      return;
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      value.IsRelativeTimeValue(secs);
      writer.WriteRelTime(secs);
      return;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      value.IsAbsoluteTimeValue(t);
      writer.WriteAbsTime(t);
      return;
    }
    case Value::StringValue: writer.WriteString(*value.StringPtr()); return;
    case Value::RecordValue:
    case Value::SharedRecordValue: {
      Jovalin* record = nullptr;
      value.IsRecordValue(record);
      writer.WriteRecord(record);
      return;
    }
    case Value::ListValue:
    case Value::SharedListValue: {
      ExprList* list = nullptr;
      value.IsListValue(list);
      writer.WriteList(list);
      return;
    }
  }
}

}  // namespace jovalin
