/*
 * Makes, copies and evaluates the constant leaves of expression trees, and parses time and number
 * texts into them. Most factories fill a temporary value and pass it through FromValue, while the
 * literal_from functions write the new node's value directly. Unreadable text yields a literal
 * holding an error or undefined value; a null pointer means instead that allocation failed or that
 * FromValue refused a record or list. Evaluation works on a copy of the held value, so the node
 * keeps its factor unapplied and can be cloned, compared and evaluated again.
 */
#include "jovalin/expressions/literal.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "jovalin/expressions/errors.h"
#include "jovalin/values/time_util.h"

namespace jovalin {

namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// White space of the "C" locale.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

Literal* ErrorLiteral() {
  Value v;
  v.AssignError();
  return Literal::FromValue(v);
}

Literal* RelTimeLiteral(double secs) {
  Value v;
  v.AssignRelTime(secs);
  return Literal::FromValue(v);
}

// Two characters read as a number the way atoi would (digits up to the first
// other byte).
int TwoCharField(const std::string& s, std::size_t at, std::size_t width) {
  int value = 0;
  // Stops at the first non-digit, so "7:" gives 7, and the bound on s.size() lets a field run past
  // the end of the text.
  for (std::size_t i = at; i < at + width && i < s.size() && IsDecimalDigit(s[i]); ++i) {
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

std::size_t NextDigit(const std::string& s, std::size_t from) {
  while (from < s.size() && !IsDecimalDigit(s[from])) ++from;
  return from;  // s.size() when there is none
}

// Strips a trailing zone ("Z", "+hhmm", "+hh:mm") from the text. True when a
// zone was specified; its offset in seconds east of UTC goes to zoneSecs.
bool TakeZoneSuffix(std::string& text, int32_t& zoneSecs) {
  std::size_t last = text.size();
  while (last > 0 && IsBlank(text[last - 1])) --last;
  if (last >= 2 && (text[last - 1] == 'Z' || text[last - 1] == 'z')) {
    // Drops the Z together with any blanks after it.
    text.resize(last - 1);
    zoneSecs = 0;
    return true;
  }

  const std::size_t len = text.size();
  std::string candidate;
  std::size_t cut = 0;
  // The minimum lengths leave at least one byte before the sign. The colon test in the second form
  // keeps the dashes of "2024-01-15" from being read as a zone.
  if (len >= 6 && (text[len - 5] == '+' || text[len - 5] == '-')) {
    candidate = text.substr(len - 5);
    cut = len - 5;
  } else if (len >= 7 && (text[len - 6] == '+' || text[len - 6] == '-') && text[len - 3] == ':') {
    // Drops the colon, so "+05:30" becomes "+0530" and both forms share the digit check and
    // arithmetic below.
    candidate = text.substr(len - 6, 3) + text.substr(len - 2);
    cut = len - 6;
  } else {
    return false;
  }
  // The text is cut only after this check, so a false return leaves it whole.
  for (std::size_t i = 1; i < 5; ++i) {
    if (!IsDecimalDigit(candidate[i])) return false;
  }
  int hours = (candidate[1] - '0') * 10 + (candidate[2] - '0');
  int minutes = (candidate[3] - '0') * 10 + (candidate[4] - '0');
  // The sign applies to both parts: "-0330" gives -3 * 3600 - 30 * 60 = -12600.
  if (candidate[0] == '-') {
    hours = -hours;
    minutes = -minutes;
  }
  text.resize(cut);
  zoneSecs = hours * 3600 + minutes * 60;
  return true;
}

}  // namespace

Literal::~Literal() = default;

ExprTree* Literal::Clone() const {
  Literal* copy = new (std::nothrow) Literal();
  if (!copy) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  copy->value_.AssignFrom(value_);
  return copy;
}

bool Literal::IsIdentical(const ExprTree& other) const {
  const ExprTree* node = other.Itself();
  if (node == this) return true;
  if (node->NodeKind() != LiteralNode) return false;
  const Literal* lit = static_cast<const Literal*>(node);
  // Factors are compared as well as values, so a number with a factor never equals the same number
  // without one.
  return lit->value_.GetFactor() == value_.GetFactor() && value_.SameAs(lit->value_);
}

bool Literal::DoCompute(EvalContext&, Value& value) const {
  value.AssignFrom(value_);
  value.ApplyFactor();
  return true;
}

bool Literal::DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const {
  DoCompute(ctx, value);
  // The signature is a fresh clone with its factor unapplied; if cloning fails the result is false
  // although value is already set.
  sig = Clone();
  return sig != nullptr;
}

bool Literal::DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual, int*) const {
  // A constant reduces completely, so nothing is left as a residual.
  residual = nullptr;
  return DoCompute(ctx, value);
}

Literal* Literal::FromValue(const Value& value, int32_t factor) {
  const int32_t tag = value.GetType();
  if (tag &
      (Value::RecordValue | Value::ListValue | Value::SharedListValue | Value::SharedRecordValue)) {
    RecordError(ERR_BAD_LITERAL, "list and jovalin values are not literals");
    return nullptr;
  }
  Literal* lit = new (std::nothrow) Literal();
  if (!lit) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  lit->value_.AssignFrom(value);
  const bool numeric = tag == Value::IntegerValue || tag == Value::RealValue;
  // The argument replaces whatever factor the source value carried, so a caller that wants to keep
  // it must pass it on.
  lit->value_.SetFactor(numeric ? factor : Value::NoFactor);
  return lit;
}

// Unlike FromValue, this and the three factories after it return null on failed allocation without
// recording an error.
Literal* literal_from_bool(bool b) {
  Literal* lit = new (std::nothrow) Literal();
  if (lit) lit->value_.AssignBool(b);
  return lit;
}

Literal* literal_from_integer(int64_t i) {
  Literal* lit = new (std::nothrow) Literal();
  if (lit) lit->value_.AssignInt(i);
  return lit;
}

Literal* literal_from_real(double r) {
  Literal* lit = new (std::nothrow) Literal();
  if (lit) lit->value_.AssignReal(r);
  return lit;
}

Literal* literal_from_string(const char* s, std::size_t len) {
  Literal* lit = new (std::nothrow) Literal();
  if (lit) lit->value_.AssignChars(s, len);
  return lit;
}

Literal* Literal::UndefinedLiteral() { return FromValue(Value()); }

Literal* Literal::FromAbsTime(std::optional<AbsTime> time) {
  AbsTime t;
  if (time) {
    t = *time;
  } else {
    t.secs = static_cast<int64_t>(std::time(nullptr));
    t.offset = ZoneOffsetAt(t.secs);
  }
  Value v;
  v.AssignAbsTime(t);
  return FromValue(v);
}

Literal* Literal::AbsTimeFromText(std::string text) {
  int32_t zoneSecs = 0;
  const bool zoneGiven = TakeZoneSuffix(text, zoneSecs);

  const std::size_t n = text.size();
  const std::size_t yearAt = NextDigit(text, 0);
  // Testing n < 4 first keeps the unsigned n - 4, and n - 2 in the loop, from wrapping. Text
  // without digits has yearAt == n and fails here too.
  if (n < 4 || yearAt > n - 4) return ErrorLiteral();

  // Year, then month, day, hour, minute and second, two digits each; any
  // non-digits may separate them and missing fields stay 0.
  int fields[6] = {TwoCharField(text, yearAt, 4), 0, 0, 0, 0, 0};
  std::size_t searchFrom = yearAt + 4;
  for (int f = 1; f < 6; ++f) {
    const std::size_t at = NextDigit(text, searchFrom);
    // A lone digit at the very end is not taken as a field; the trailing digit check after the
    // loop then rejects the text.
    if (at >= n || at > n - 2) break;
    fields[f] = TwoCharField(text, at, 2);
    searchFrom = at + 2;
  }
  if (NextDigit(text, searchFrom) < n) return ErrorLiteral();  // trailing digits

  struct tm tm {};
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] > 0 ? fields[1] - 1 : 0;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  tm.tm_isdst = 0;  // read as local standard time
  const time_t converted = mktime(&tm);
  if (converted == static_cast<time_t>(-1)) return ErrorLiteral();

  const int64_t local = static_cast<int64_t>(converted);
  const int32_t offset = zoneGiven ? zoneSecs : ZoneOffsetAt(local);
  const int32_t standardOffset = LocalZoneOffset(local, true);
  if (offset == -1 || standardOffset == -1) return ErrorLiteral();

  Value v;
  // Adding the standard offset undoes mktime's local reading, and subtracting the text's own
  // offset gives the true time. With a local standard offset of 3600, "10:30+05:30" goes from
  // 09:30 UTC back to 10:30, then to 05:00 UTC.
  v.AssignAbsTime(AbsTime{local + standardOffset - offset, offset});
  return FromValue(v);
}

// For example, "1+02:03:04" gives 4 seconds, 3 minutes, 2 hours and 1 day, in all 93784 seconds.
// Empty or blank text gives zero, not an error.
Literal* Literal::RelTimeFromText(std::string text) {
  // Read backwards from the end: seconds, minutes, hours, days, sign; every
  // part optional, blanks between parts skipped.
  long p = static_cast<long>(text.size()) - 1;
  auto skipBlanks = [&] {
    while (p >= 0 && IsBlank(text[p])) --p;
  };
  auto collectDigits = [&] {
    const long end = p;
    while (p >= 0 && IsDecimalDigit(text[p])) --p;
    return text.substr(static_cast<std::size_t>(p + 1), static_cast<std::size_t>(end - p));
  };
  // A part ending in one of the given markers: the digits before it, as an integer.
  auto wholePart = [&](char lower, char upper, char other) -> int64_t {
    skipBlanks();
    // A missing part leaves p where it is, so the next part can try the same marker.
    if (p < 0 || (text[p] != lower && text[p] != upper && text[p] != other)) return 0;
    --p;
    skipBlanks();
    const std::string digits = collectDigits();
    return std::strtoll(digits.c_str(), nullptr, 10);
  };

  skipBlanks();
  double seconds = 0;
  if (p >= 0 && (text[p] == 's' || text[p] == 'S' || IsDecimalDigit(text[p]))) {
    if (!IsDecimalDigit(text[p])) {
      --p;
      skipBlanks();
    }
    std::string digits = collectDigits();
    if (p >= 0 && text[p] == '.') {
      --p;
      // Reading backwards meets the fraction first: for "1.5s" digits holds "5" before "1" is put
      // in front.
      digits = collectDigits() + "." + digits;
    }
    seconds = std::strtod(digits.c_str(), nullptr);
  }
  // The order of these calls matters: minutes and hours share ':', so the colon nearest the end
  // marks minutes, and "1:30" is 90 seconds.
  const int64_t minutes = wholePart('m', 'M', ':');
  const int64_t hours = wholePart('h', 'H', ':');
  const int64_t days = wholePart('d', 'D', '+');
  skipBlanks();
  bool negative = false;
  if (p >= 0 && text[p] == '-') {
    negative = true;
    --p;
  }
  skipBlanks();
  // Anything still unread, such as a stray letter or a part out of order, makes the whole text an
  // error.
  if (p >= 0) return ErrorLiteral();

  // Computed in doubles so that large counts cannot overflow an integer product.
  double total = static_cast<double>(hours) * 3600 + static_cast<double>(days) * 86400 +
                 static_cast<double>(minutes) * 60 + seconds;
  return RelTimeLiteral(negative ? -total : total);
}

Literal* Literal::RelTimeBetween(int64_t a, int64_t b) {
  // The clock is read once, so two negative arguments give exactly 0.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (a < 0) a = now;
  if (b < 0) b = now;
  return RelTimeLiteral(static_cast<double>(a) - static_cast<double>(b));
}

Literal* Literal::FromRelSeconds(int64_t secs) {
  if (secs < 0) {
    struct tm tm;
    if (!LocalBrokenDown(static_cast<int64_t>(std::time(nullptr)), &tm)) return ErrorLiteral();
    // Seconds since local midnight by the clock: 14:05:09 gives 50400 + 300 + 9 = 50709.
    secs = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  }
  return RelTimeLiteral(static_cast<double>(secs));
}

Literal* Literal::RealFromText(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const double r = std::strtod(start, &end);
  // strtod leaves end at start when it reads no number, which tells "abc" (undefined) from "0"
  // (real zero). Text after a number is ignored, so "12abc" gives 12.
  if (end == start && r == 0.0) return UndefinedLiteral();
  return literal_from_real(r);
}

}  // namespace jovalin
