/*
 * Keeps a value's tag, payload and heap storage in step through stores, copies and conversions.
 * Setters store through Replace, which frees the old contents by the old tag before it sets the
 * new one; heap copies are made before that, so a failed allocation leaves the old value whole.
 * AssignFrom copies borrowed records and lists as bare pointers and takes another share of shared
 * ones, while AsSharedList, AsSharedRecord, HoldWith and DetachFrom turn borrowed views into
 * owning ones. ConvertToInteger and ConvertToReal write their outcome into out even when they
 * return false.
 */
#include "jovalin/values/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "jovalin/support/failure_exit.h"
#include "jovalin/support/lenient_semantics.h"
#include "jovalin/support/node_pool.h"
#include "jovalin/values/time_util.h"

namespace jovalin {

// Factors step by powers of 1024, so T is 1024^4. B and NoFactor take the default and leave a
// number's size unchanged.
double Value::FactorMultiplier(int32_t factor) {
  switch (factor) {
    case K: return 1024.0;
    case M: return 1048576.0;
    case G: return 1073741824.0;
    case T: return 1099511627776.0;
    default: return 1.0;
  }
}

int64_t TruncateToInt64(double r) {
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; everything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // The range test comes before the cast because casting a double outside the target range is
  // undefined behaviour.
  if (r >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly less: -2^63 itself fits and goes through the cast.
  if (r < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int32_t TruncateToInt32(double r) {
  if (std::isnan(r)) return 0;
  // The bounds sit one past each end because the cast drops the fraction: 2147483647.9 still gives
  // 2147483647 and -2147483648.5 still gives -2147483648.
  if (r >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

namespace {

// A string value's string object is a small node of its own.
std::string* NewString(const char* s, std::size_t len) {
  void* block = AllocateNode(sizeof(std::string));
  if (!block) throw std::bad_alloc();
  try {
    return new (block) std::string(s, len);
  } catch (...) {
    // The string's constructor can throw while it copies the text, and by then nothing else owns
    // the node.
    ReleaseNode(block, sizeof(std::string));
    throw;
  }
}

// Undoes NewString in reverse: the destructor frees the text, then the node goes back with the
// same size it was requested with. A plain delete would not match AllocateNode.
void DeleteString(std::string* str) {
  str->~basic_string();
  ReleaseNode(str, sizeof(std::string));
}

}  // namespace

// Picks the way to free by the current tag, so it must run before tag_ changes. Borrowed records
// and lists fall to the default and are not freed. Replace and AssignFrom set the new tag straight
// afterwards.
void Value::ReleaseContents() {
  switch (tag_) {
    case AbsoluteTimeValue: delete payload_.absTime; break;
    case StringValue: DeleteString(payload_.str); break;
    case SharedListValue: delete payload_.sharedList; break;
    case SharedRecordValue: delete payload_.sharedRecord; break;
    default: break;
  }
  payload_.integer = 0;
  factor_ = NoFactor;
}

// Every setter: the old contents go first, then the new tag and payload.
template <typename Write>
void Value::Replace(int32_t tag, Write write) {
  // This also resets the factor, so a newly stored number starts with NoFactor.
  ReleaseContents();
  tag_ = tag;
  write();
}

void Value::AssignUndefined() {
  Replace(UndefinedValue, [] {});
}

void Value::AssignError() {
  Replace(ErrorValue, [] {});
}

void Value::AssignBool(bool b) {
  Replace(BooleanValue, [&] { payload_.boolean = b; });
}

void Value::AssignInt(int64_t i) {
  Replace(IntegerValue, [&] { payload_.integer = i; });
}

void Value::AssignReal(double r) {
  Replace(RealValue, [&] { payload_.real = r; });
}

void Value::AssignRelTime(double secs) {
  Replace(RelativeTimeValue, [&] { payload_.real = secs; });
}

void Value::AssignRelTime(int64_t secs) { AssignRelTime(static_cast<double>(secs)); }

void Value::AssignAbsTime(const AbsTime& t) {
  // Copied before Replace frees the old time, since t may refer to the very AbsTime this value
  // holds.
  AbsTime* copy = new AbsTime(t);
  Replace(AbsoluteTimeValue, [&] { payload_.absTime = copy; });
}

void Value::AssignChars(const char* s, std::size_t len) {
  if (tag_ == StringValue) {
    // Reuse the buffer we hold; assign handles a source inside it.
    payload_.str->assign(s, len);
    // This path skips Replace, so the factor is reset by hand.
    factor_ = NoFactor;
    return;
  }
  // Reached only when no string is held yet; the copy is complete before the old contents are
  // freed.
  std::string* copy = NewString(s, len);
  Replace(StringValue, [&] { payload_.str = copy; });
}

void Value::AssignString(const std::string& s) { AssignChars(s.data(), s.size()); }

// A null pointer is stored as an empty string, not as an undefined value.
void Value::AssignCString(const char* s) { AssignChars(s ? s : "", s ? std::strlen(s) : 0); }

void Value::AssignRecord(Jovalin* record) {
  Replace(RecordValue, [&] { payload_.record = record; });
}

void Value::AssignList(ExprList* list) {
  Replace(ListValue, [&] { payload_.list = list; });
}

void Value::AssignSharedList(const std::shared_ptr<ExprList>& list) {
  // Copy first: the argument may live inside this very value.
  auto* copy = new std::shared_ptr<ExprList>(list);
  Replace(SharedListValue, [&] { payload_.sharedList = copy; });
}

void Value::AssignSharedRecord(const std::shared_ptr<Jovalin>& record) {
  // Copied first for the same reason as in AssignSharedList: releasing the old share could destroy
  // the argument.
  auto* copy = new std::shared_ptr<Jovalin>(record);
  Replace(SharedRecordValue, [&] { payload_.sharedRecord = copy; });
}

// Gives this value the other's tag, contents and factor. Times and strings are duplicated, shared
// records and lists gain one more owner, and borrowed ones stay borrowed, so the copy is bound by
// the same lifetime as the original.
void Value::AssignFrom(const Value& other) {
  // Without this test a self-copy would release the contents it is about to read.
  if (&other == this) return;
  if (tag_ == StringValue && other.tag_ == StringValue) {
    *payload_.str = *other.payload_.str;
    factor_ = other.factor_;
    return;
  }
  switch (other.tag_) {
    case NullValue:
    case ErrorValue:
    case UndefinedValue:
      ReleaseContents();
      tag_ = other.tag_;
      break;
    case BooleanValue:
    case IntegerValue:
    case RealValue:
    case RelativeTimeValue:
    case RecordValue:
    case ListValue:
      ReleaseContents();
      tag_ = other.tag_;
      payload_ = other.payload_;
      break;
    case AbsoluteTimeValue: AssignAbsTime(*other.payload_.absTime); break;
    case StringValue: AssignString(*other.payload_.str); break;
    case SharedListValue: AssignSharedList(*other.payload_.sharedList); break;
    case SharedRecordValue: AssignSharedRecord(*other.payload_.sharedRecord); break;
    // An unknown tag becomes undefined and returns early, so its factor is not carried over.
    default: AssignUndefined(); return;
  }
  // Set last, because the release and the setters above have cleared it.
  factor_ = other.factor_;
}

// A pointer read from a shared value carries no share of its own: it is good only while some owner
// keeps the record. The result can be true with a null pointer, which HoldWith tests for.
bool Value::IsRecordValue(Jovalin*& record) const {
  return ReadAs(RecordValue, record, [this] { return payload_.record; }) ||
         ReadAs(SharedRecordValue, record, [this] { return payload_.sharedRecord->get(); });
}

bool Value::IsListValue(ExprList*& list) const {
  return ReadAs(ListValue, list, [this] { return payload_.list; }) ||
         ReadAs(SharedListValue, list, [this] { return payload_.sharedList->get(); });
}

bool Value::TruthOf(bool& b) const {
  if (tag_ == BooleanValue) {
    b = payload_.boolean;
    return true;
  }
  // Without lenient semantics only booleans have a truth value; with them, integers and reals
  // count as true unless zero.
  if (!LenientSemanticsOn()) return false;
  if (tag_ == IntegerValue) {
    b = payload_.integer != 0;
    return true;
  }
  if (tag_ == RealValue) {
    b = !(payload_.real == 0.0);  // NaN is true
    return true;
  }
  return false;
}

bool Value::NumberAsInt64(int64_t& i) const {
  switch (tag_) {
    case BooleanValue: i = payload_.boolean ? 1 : 0; return true;
    case IntegerValue: i = payload_.integer; return true;
    // A real drops its fraction and saturates, so 2.9 gives 2 and 1e300 gives the largest 64-bit
    // integer.
    case RealValue: i = TruncateToInt64(payload_.real); return true;
    default: return false;
  }
}

bool Value::NumberAsReal(double& r) const {
  switch (tag_) {
    case BooleanValue: r = payload_.boolean ? 1.0 : 0.0; return true;
    case IntegerValue: r = static_cast<double>(payload_.integer); return true;
    case RealValue: r = payload_.real; return true;
    default: return false;
  }
}

bool Value::NumberAsInt(int32_t& i) const {
  int64_t wide = 0;
  if (!NumberAsInt64(wide)) return false;
  // Wraps instead of saturating: 4294967301 (2^32 + 5) gives 5.
  i = static_cast<int32_t>(static_cast<uint32_t>(wide));  // the low 32 bits
  return true;
}

bool Value::NumberAsLong(int32_t& i) const { return NumberAsInt(i); }

// Hands out a share of the list. A borrowed list is first copied and this value is switched to the
// shared copy, so later calls return that same copy and changes to the original no longer show
// here. When the copy fails, both this value and out stay as they were.
bool Value::AsSharedList(std::shared_ptr<ExprList>& out) {
  if (tag_ == SharedListValue) {
    out = *payload_.sharedList;
    return true;
  }
  if (tag_ != ListValue) return false;
  std::shared_ptr<ExprList> shared = SharedCopyOf(*payload_.list);
  if (!shared) return false;
  AssignSharedList(shared);
  out = std::move(shared);
  return true;
}

// Works as AsSharedList does, for records: a borrowed record is replaced in this value by a shared
// copy.
bool Value::AsSharedRecord(std::shared_ptr<Jovalin>& out) {
  if (tag_ == SharedRecordValue) {
    out = *payload_.sharedRecord;
    return true;
  }
  if (tag_ != RecordValue) return false;
  std::shared_ptr<Jovalin> shared = SharedCopyOf(*payload_.record);
  if (!shared) return false;
  AssignSharedRecord(shared);
  out = std::move(shared);
  return true;
}

bool HoldWith(const std::shared_ptr<void>& owner, Value& view) {
  Jovalin* record = nullptr;
  ExprList* list = nullptr;
  // The tag is tested as well because IsListValue also accepts shared lists, and those must keep
  // the owner they already have.
  if (view.GetType() == Value::ListValue && view.IsListValue(list) && list) {
    // This shared_ptr constructor counts references on owner but points at list, so the list is
    // neither copied nor deleted on its own.
    view.AssignSharedList(std::shared_ptr<ExprList>(owner, list));
    return true;
  }
  if (view.GetType() == Value::RecordValue && view.IsRecordValue(record) && record) {
    view.AssignSharedRecord(std::shared_ptr<Jovalin>(owner, record));
    return true;
  }
  return false;
}

void DetachFrom(const Value& owner, Value& view) {
  // A share of the owner keeps the record or list inside it alive, with the
  // scope chain it lives in (no copy is made).
  Value holder(owner);
  // The holder has a shared tag here, so AsSharedList only hands over its share. HoldWith then
  // ignores a view that borrows nothing.
  if (owner.GetType() == Value::SharedListValue) {
    std::shared_ptr<ExprList> list;
    holder.AsSharedList(list);
    HoldWith(list, view);
  } else if (owner.GetType() == Value::SharedRecordValue) {
    std::shared_ptr<Jovalin> record;
    holder.AsSharedRecord(record);
    HoldWith(record, view);
  }
}

// Folds the size factor into the number, which becomes real: integer 2 with K turns into 2048.0.
// Even B, with its multiplier of 1, turns an integer into a real. Clearing the factor keeps a
// second call from scaling again.
void Value::ApplyFactor() {
  if (factor_ == NoFactor) return;
  const double multiplier = FactorMultiplier(factor_);
  if (tag_ == IntegerValue) {
    tag_ = RealValue;
    payload_.real = static_cast<double>(payload_.integer) * multiplier;
  } else if (tag_ == RealValue) {
    payload_.real *= multiplier;
  }
  factor_ = NoFactor;
}

namespace {

// The multiplier that a size letter after a number selects; 1 for any other byte.
double SuffixMultiplier(char c) {
  switch (c) {
    case 'B':
    case 'b': return 1.0;
    case 'K':
    case 'k': return 1024.0;
    case 'M':
    case 'm': return 1048576.0;
    case 'G':
    case 'g': return 1073741824.0;
    case 'T':
    case 't': return 1099511627776.0;
    default: return 1.0;
  }
}

// Reads a number from the start of a string with strtod rules. False when
// nothing was read and the number is 0. A string holding NUL bytes is read up
// to the first of them.
bool ReadScaledNumber(const std::string& text, double& number, double& multiplier) {
  const char* start = text.c_str();
  char* end = nullptr;
  number = std::strtod(start, &end);
  // strtod leaves end at start when it finds no number, while a text such as "0" moves end and is
  // accepted.
  if (end == start && number == 0.0) return false;
  // Only the byte right after the number counts: "2KB" gives 1024, but "2 K" gives 1 because a
  // space follows. At the end of the text this byte is the NUL, which also gives 1.
  multiplier = SuffixMultiplier(*end);
  return true;
}

[[noreturn]] void ImpossibleTag() { JOVALIN_FAILURE("Should not reach here"); }

}  // namespace

// The source is taken by value, so a caller may pass the same object as source and out. Undefined
// stays undefined, while errors, records and lists become an error.
bool ConvertToInteger(Value source, Value& out) {
  switch (source.GetType()) {
    case Value::UndefinedValue: out.AssignUndefined(); return false;
    case Value::ErrorValue:
    case Value::RecordValue:
    case Value::ListValue:
    case Value::SharedListValue:
    case Value::SharedRecordValue: out.AssignError(); return false;
    case Value::BooleanValue: {
      bool b = false;
      source.IsBooleanValue(b);
      out.AssignInt(b ? 1 : 0);
      return true;
    }
    case Value::IntegerValue: {
      int64_t i = 0;
      source.IsIntegerValue(i);
      out.AssignInt(i);
      return true;
    }
    case Value::RealValue: {
      double r = 0;
      source.IsRealValue(r);
      out.AssignInt(TruncateToInt64(r));
      return true;
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      source.IsRelativeTimeValue(secs);
      out.AssignInt(TruncateToInt64(secs));
      return true;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      source.IsAbsoluteTimeValue(t);
      // The zone offset is dropped; the result is seconds since the epoch in UTC.
      out.AssignInt(t.secs);
      return true;
    }
    case Value::StringValue: {
      double number = 0, multiplier = 1;
      if (!ReadScaledNumber(*source.StringPtr(), number, multiplier)) {
        out.AssignError();
        return false;
      }
      // The fraction goes before the multiplier is applied: "1.5K" gives 1 * 1024 = 1024, where
      // ConvertToReal gives 1536. The product is truncated again so that a large one saturates.
      const double whole = static_cast<double>(TruncateToInt64(number));
      out.AssignInt(TruncateToInt64(whole * multiplier));
      return true;
    }
    default: ImpossibleTag();
  }
}

bool ConvertToReal(Value source, Value& out) {
  switch (source.GetType()) {
    case Value::UndefinedValue: out.AssignUndefined(); return false;
    case Value::ErrorValue:
    case Value::RecordValue:
    case Value::ListValue:
    case Value::SharedListValue:
    case Value::SharedRecordValue: out.AssignError(); return false;
    case Value::BooleanValue:
    case Value::IntegerValue:
    case Value::RealValue: {
      double r = 0;
      // NumberAsReal covers all three tags: booleans give 1.0 or 0.0, and integers beyond 2^53 may
      // be rounded.
      source.NumberAsReal(r);
      out.AssignReal(r);
      return true;
    }
    case Value::RelativeTimeValue: {
      double secs = 0;
      source.IsRelativeTimeValue(secs);
      // Relative times lose their fraction even as reals: 1.75 seconds gives 1.0.
      out.AssignReal(static_cast<double>(TruncateToInt64(secs)));
      return true;
    }
    case Value::AbsoluteTimeValue: {
      AbsTime t;
      source.IsAbsoluteTimeValue(t);
      out.AssignReal(static_cast<double>(t.secs));
      return true;
    }
    case Value::StringValue: {
      double number = 0, multiplier = 1;
      if (!ReadScaledNumber(*source.StringPtr(), number, multiplier)) {
        out.AssignError();
        return false;
      }
      // The fraction is kept through the scaling, unlike in ConvertToInteger.
      out.AssignReal(number * multiplier);
      return true;
    }
    default: ImpossibleTag();
  }
}

}  // namespace jovalin
