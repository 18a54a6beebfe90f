// Time functions: the clock (time, currenttime, timezoneoffset, daytime),
// making absolute and relative times, taking them apart (the get functions,
// interval, splittime) and formatting them (formattime).
//
// Times are 64-bit seconds throughout: an integer or real time is never cut
// to 32 bits, so instants after 2038 come out right.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/values/time_util.h"

namespace jovalin::builtin {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// secs + offset without wrapping; the calendar conversions refuse the absurd.
int64_t WallClock(const AbsTime& t) {
  return static_cast<int64_t>(static_cast<uint64_t>(t.secs) +
                              static_cast<uint64_t>(static_cast<int64_t>(t.offset)));
}

bool NoArguments(const Arguments& arguments, Value& result) {
  if (arguments.empty()) return true;
  result.AssignError();
  return false;
}

void AssignNow(Value& result) {
  AbsTime now;
  now.secs = Now();
  now.offset = ZoneOffsetAt(now.secs);
  result.AssignAbsTime(now);
}

// The split form of a time, as splittime gives it and formattime reads it.
bool SplitAbsolute(const AbsTime& t, Jovalin& record) {
  struct tm tm;
  if (!UtcBrokenDown(WallClock(t), &tm)) return false;
  return record.InsertString("Type", "AbsoluteTime") &&
         record.InsertInt64("Year", static_cast<int64_t>(tm.tm_year) + 1900) &&
         record.InsertInt64("Month", tm.tm_mon + 1) && record.InsertInt64("Day", tm.tm_mday) &&
         record.InsertInt64("Hours", tm.tm_hour) && record.InsertInt64("Minutes", tm.tm_min) &&
         record.InsertInt64("Seconds", tm.tm_sec) && record.InsertInt64("Offset", t.offset);
}

// The sign of a negative time goes to its first non-zero part among days,
// hours and minutes, or to the seconds when all three are zero.
bool SplitRelative(double x, Jovalin& record) {
  const double a = std::fabs(x);
  const int64_t w = TruncateToInt64(a);
  int64_t days = w / kSecondsPerDay;
  int64_t hours = (w % kSecondsPerDay) / 3600;
  int64_t minutes = (w % 3600) / 60;
  double seconds = (a - std::floor(a)) + static_cast<double>(w % 60);
  if (x < 0) {
    if (days > 0) {
      days = -days;
    } else if (hours > 0) {
      hours = -hours;
    } else if (minutes > 0) {
      minutes = -minutes;
    } else {
      seconds = -seconds;
    }
  }
  return record.InsertString("Type", "RelativeTime") && record.InsertInt64("Days", days) &&
         record.InsertInt64("Hours", hours) && record.InsertInt64("Minutes", minutes) &&
         record.InsertReal("Seconds", seconds);
}

AbsTime LocalTimeAt(int64_t secs) {
  AbsTime t;
  t.secs = secs;
  t.offset = ZoneOffsetAt(secs);
  return t;
}

// A value as a split record; false when it has none (or the calendar cannot
// hold it). Records are accepted only where the caller allows them.
bool ToSplitRecord(const Value& value, bool acceptRecord, Jovalin& record) {
  switch (value.GetType()) {
    case Value::IntegerValue: {
      int64_t i = 0;
      value.IsIntegerValue(i);
      return SplitAbsolute(LocalTimeAt(i), record);
    }
    case Value::RealValue: {
      double r = 0;
      value.IsRealValue(r);
      return SplitAbsolute(LocalTimeAt(TruncateToInt64(r)), record);
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      value.IsRelativeTimeValue(secs);
      return SplitRelative(secs, record);
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      value.IsAbsoluteTimeValue(t);
      return SplitAbsolute(t, record);
    }
    case Value::RecordValue:
    case Value::SharedRecordValue: {
      Jovalin* source = nullptr;
      value.IsRecordValue(source);
      // Every attribute of the record is copied.
      return acceptRecord && source && WorkCharge().Items(source->size()) &&
             record.ReplicateFrom(*source);
    }
    default: fn::CheckTag(value); return false;
  }
}

}  // namespace

bool Time(const char*, const Arguments& arguments, EvalContext&, Value& result) {
  if (!NoArguments(arguments, result)) return true;
  result.AssignInt(Now());
  return true;
}

bool CurrentTime(const char*, const Arguments& arguments, EvalContext&, Value& result) {
  if (!NoArguments(arguments, result)) return true;
  AssignNow(result);
  return true;
}

bool TimeZoneOffset(const char*, const Arguments& arguments, EvalContext&, Value& result) {
  if (!NoArguments(arguments, result)) return true;
  result.AssignRelTime(static_cast<int64_t>(ZoneOffsetAt(Now())));
  return true;
}

bool DayTime(const char*, const Arguments& arguments, EvalContext&, Value& result) {
  if (!NoArguments(arguments, result)) return true;
  struct tm tm;
  const time_t now = std::time(nullptr);
  if (now == static_cast<time_t>(-1) || !LocalBrokenDown(static_cast<int64_t>(now), &tm)) {
    result.AssignError();
    return false;
  }
  result.AssignRelTime(static_cast<int64_t>(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec);
  return true;
}

// absTime(time[, offset]) and relTime(time).
bool MakeTime(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  const bool relative = EqualNoCase(name, "reltime");
  if (arguments.empty() && !relative) {
    AssignNow(result);
    return true;
  }
  if (arguments.empty() || arguments.size() > 2) return fn::Error(result);

  Value first, second;
  if (!fn::Evaluate(arguments[0], context, first, result)) return false;
  fn::CheckTag(first);
  bool offsetGiven = false;
  int32_t offset = 0;
  if (arguments.size() == 2) {
    if (!fn::Evaluate(arguments[1], context, second, result)) return false;
    fn::CheckTag(second);
    if (relative) return fn::Error(result);
    int64_t i = 0;
    double r = 0;
    if (second.IsIntegerValue(i)) {
      offset = static_cast<int32_t>(static_cast<uint32_t>(i));  // an offset, not a time
    } else if (second.IsRealValue(r) || second.IsRelativeTimeValue(r)) {
      offset = TruncateToInt32(r);
    } else {
      return fn::Error(result);
    }
    offsetGiven = true;
  }

  AbsTime t;
  switch (first.GetType()) {
    case Value::UndefinedValue: return fn::Undefined(result);
    case Value::IntegerValue: {
      int64_t i = 0;
      first.IsIntegerValue(i);
      if (relative) {
        result.AssignRelTime(i);
        return true;
      }
      t.secs = i;
      t.offset = offsetGiven ? offset : ZoneOffsetAt(i);
      if (t.offset == -1) {  // also the zone lookup's failure answer
        result.AssignError();
        return false;
      }
      result.AssignAbsTime(t);
      return true;
    }
    case Value::RealValue:
    case Value::RelativeTimeValue: {
      double secs = 0;
      if (!first.IsRealValue(secs)) first.IsRelativeTimeValue(secs);
      if (relative) {
        result.AssignRelTime(secs);
        return true;
      }
      t.secs = TruncateToInt64(secs);
      t.offset = offsetGiven ? offset : ZoneOffsetAt(t.secs);
      result.AssignAbsTime(t);
      return true;
    }
    case Value::AbsoluteTimeValue:
      first.IsAbsoluteTimeValue(t);
      if (relative) {
        result.AssignRelTime(t.secs);
      } else {
        result = first;  // a given offset is ignored
      }
      return true;
    case Value::StringValue:
      // A string held in an attribute: absTime passes it through (a copy);
      // relTime has no sound reading of it.
      if (relative) return fn::Error(result);
      if (!WorkCharge().Bytes(fn::TextBytes(first))) return fn::Error(result);
      result = first;
      return true;
    default: return fn::Error(result);
  }
}

// getyear ... getseconds: absolute times are read in the machine's local
// zone, relative times as days, hours, minutes and seconds that carry the
// time's sign.
bool TimePart(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  enum Part { Year, Month, DayOfYear, DayOfMonth, DayOfWeek, Days, Hours, Minutes, Seconds };
  static const struct {
    const char* name;
    Part part;
  } kParts[] = {
      {"getyear", Year},           {"getmonth", Month},
      {"getdayofyear", DayOfYear}, {"getdayofmonth", DayOfMonth},
      {"getdayofweek", DayOfWeek}, {"getdays", Days},
      {"gethours", Hours},         {"getminutes", Minutes},
      {"getseconds", Seconds},
  };
  if (arguments.size() != 1) return fn::Error(result);
  Value value;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);

  int part = -1;
  for (const auto& candidate : kParts) {
    if (EqualNoCase(name, candidate.name)) part = candidate.part;
  }
  if (part < 0) return fn::Error(result);

  AbsTime t;
  double secs = 0;
  if (value.IsAbsoluteTimeValue(t)) {
    struct tm tm;
    if (part == Days || !LocalBrokenDown(t.secs, &tm)) return fn::Error(result);
    switch (part) {
      case Year: result.AssignInt(static_cast<int64_t>(tm.tm_year) + 1900); break;
      case Month: result.AssignInt(tm.tm_mon + 1); break;
      case DayOfYear: result.AssignInt(tm.tm_yday); break;
      case DayOfMonth: result.AssignInt(tm.tm_mday); break;
      case DayOfWeek: result.AssignInt(tm.tm_wday); break;
      case Hours: result.AssignInt(tm.tm_hour); break;
      case Minutes: result.AssignInt(tm.tm_min); break;
      default: result.AssignInt(tm.tm_sec); break;
    }
    return true;
  }
  if (value.IsRelativeTimeValue(secs)) {
    const int64_t s = TruncateToInt64(secs);
    switch (part) {
      case Days: result.AssignInt(s / kSecondsPerDay); break;
      case Hours: result.AssignInt((s % kSecondsPerDay) / 3600); break;
      case Minutes: result.AssignInt((s % 3600) / 60); break;
      case Seconds: result.AssignInt(s % 60); break;
      default: result.AssignError(); break;
    }
    return true;
  }
  return fn::Error(result);
}

// interval(seconds) as [days+]hh:mm:ss with leading zero parts left out;
// only the leading part carries the sign.
bool Interval(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  Value value, converted;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  int64_t t = 0;
  if (!ConvertToInteger(value, converted) || !converted.IsIntegerValue(t)) return fn::Error(result);

  const int64_t days = t / kSecondsPerDay;
  const int64_t rest = t % kSecondsPerDay;
  // rest lies within one day, so its parts and their magnitudes fit an int.
  const int hours = static_cast<int>(rest / 3600);
  const int minutes = std::abs(static_cast<int>((rest % 3600) / 60));
  const int seconds = std::abs(static_cast<int>(rest % 60));
  char text[64];
  if (days != 0) {
    std::snprintf(text, sizeof text, "%" PRId64 "+%02d:%02d:%02d", days, std::abs(hours), minutes,
                  seconds);
  } else if (hours != 0) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", hours, minutes, seconds);
  } else if (minutes != 0) {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>((rest % 3600) / 60), seconds);
  } else {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(rest % 60));
  }
  result.AssignCString(text);
  return true;
}

// The record belongs to the result (a shared record), so it lives exactly as
// long as something refers to it.
bool SplitTime(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  Value value;
  if (!fn::Evaluate(arguments[0], context, value, result)) return false;
  fn::CheckTag(value);
  auto record = std::make_shared<Jovalin>();
  if (!ToSplitRecord(value, false, *record)) return fn::Error(result);
  result.AssignSharedRecord(record);
  return true;
}

namespace {

// The attribute's exact integer, or the value that stands for 0 in the
// broken-down field it fills.
int64_t IntegerField(const Jovalin& record, const char* name, int64_t whenMissing) {
  int64_t i = 0;
  return record.ComputeAttrInt64Exact(name, i) ? i : whenMissing;
}

bool FitsInt(int64_t i) {
  return i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max();
}

}  // namespace

// formattime([time or record[, format]]); the zone offset of the split form
// is not read, the fields are printed as they stand.
bool FormatTime(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  struct tm tm {};
  std::string format = "%c";
  if (arguments.empty()) {
    if (!LocalBrokenDown(Now(), &tm)) return fn::Error(result);
  } else {
    if (arguments.size() > 2) return fn::Error(result);
    Value value;
    if (!fn::Evaluate(arguments[0], context, value, result)) return false;
    fn::CheckTag(value);
    if (value.GetType() == Value::RelativeTimeValue) return fn::Error(result);
    Jovalin split;
    if (!ToSplitRecord(value, true, split)) return fn::Error(result);

    // A missing or non-integer field counts as 0: January of 1900 when the
    // month and year are missing.
    const int64_t year = IntegerField(split, "Year", 1900);
    const int64_t month = IntegerField(split, "Month", 1);
    const int64_t day = IntegerField(split, "Day", 0);
    const int64_t fields[] = {IntegerField(split, "Seconds", 0),
                              IntegerField(split, "Minutes", 0),
                              IntegerField(split, "Hours", 0),
                              day,
                              month - 1,
                              year - 1900,
                              year,
                              month};
    for (int64_t field : fields) {
      if (!FitsInt(field)) return fn::Error(result);
    }
    tm.tm_sec = static_cast<int>(fields[0]);
    tm.tm_min = static_cast<int>(fields[1]);
    tm.tm_hour = static_cast<int>(fields[2]);
    tm.tm_mday = static_cast<int>(fields[3]);
    tm.tm_mon = static_cast<int>(fields[4]);
    tm.tm_year = static_cast<int>(fields[5]);
    int32_t weekday = 0, yearday = 0;
    WeekdayAndYearday(static_cast<int32_t>(year), static_cast<int32_t>(month),
                      static_cast<int32_t>(day), weekday, yearday);
    tm.tm_wday = weekday < 0 ? weekday + 7 : weekday;
    tm.tm_yday = yearday;
    tm.tm_isdst = 0;

    if (arguments.size() == 2) {
      Value formatValue;
      if (!fn::Evaluate(arguments[1], context, formatValue, result)) return false;
      fn::CheckTag(formatValue);
      const std::string* given = formatValue.StringPtr();
      if (!given) return fn::Error(result);
      format = *given;
      // The C library reads every byte of the format, copied here first.
      if (!WorkCharge().Bytes(2 * format.size())) return fn::Error(result);
    }
  }
  // A text too long for the buffer, or a format the C library refuses, gives
  // the empty string.
  char buffer[1023];
  const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  result.AssignChars(buffer, n);
  return true;
}

}  // namespace jovalin::builtin
