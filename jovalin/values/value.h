// The result of every evaluation: a small tagged value.
//
// A value is {8-byte payload, 32-bit tag, 32-bit number factor}. The tags are
// bit values that callers test directly, so their numbers are part of the
// interface. A value owns heap storage only under the tags 64, 128, 1024 and
// 2048 (mask 0xCC0); records and lists under 256 and 512 are borrowed views
// that must outlive the value. A fresh value is undefined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace jovalin {

class Jovalin;
class ExprList;

// An absolute time: seconds since the epoch (UTC) and the zone offset that
// goes with it, in seconds east of UTC.
struct AbsTime {
  int64_t secs = 0;
  int32_t offset = 0;
};

class Value {
 public:
  enum Type : int32_t {
    NullValue = 0,
    ErrorValue = 1,
    UndefinedValue = 2,
    BooleanValue = 4,
    IntegerValue = 8,
    RealValue = 16,
    RelativeTimeValue = 32,
    AbsoluteTimeValue = 64,
    StringValue = 128,
    RecordValue = 256,
    ListValue = 512,
    SharedListValue = 1024,
    SharedRecordValue = 2048,
  };
  // Tags under which the value owns heap storage.
  static constexpr int32_t OwningTypesMask = 0xCC0;

  // Size suffix of a number literal.
  enum NumberFactor : int32_t { NoFactor = 0, B = 1, K = 2, M = 3, G = 4, T = 5 };
  // Multiplier of a factor (1 for an unknown factor).
  static double FactorMultiplier(int32_t factor);

  Value() = default;
  Value(const Value& other) { AssignFrom(other); }
  Value& operator=(const Value& other) {
    AssignFrom(other);
    return *this;
  }
  ~Value() { ReleaseContents(); }

  Type GetType() const { return static_cast<Type>(tag_); }
  int32_t GetFactor() const { return factor_; }
  void SetFactor(int32_t factor) { factor_ = factor; }

  // Setters release the old contents first.
  void AssignUndefined();
  void AssignError();
  void AssignBool(bool b);
  void AssignInt(int64_t i);
  void AssignReal(double r);
  void AssignRelTime(double secs);
  void AssignRelTime(int64_t secs);
  void AssignAbsTime(const AbsTime& t);
  void AssignString(const std::string& s);
  void AssignCString(const char* s);
  void AssignChars(const char* s, std::size_t len);
  void AssignRecord(Jovalin* record);
  void AssignList(ExprList* list);
  void AssignSharedList(const std::shared_ptr<ExprList>& list);
  void AssignSharedRecord(const std::shared_ptr<Jovalin>& record);
  void AssignFrom(const Value& other);

  // Frees what the tag owns and zeroes payload and factor; the tag stays.
  void ReleaseContents();

  // Typed reads: true when the value has that tag.
  bool IsErrorValue() const { return tag_ == ErrorValue; }
  bool IsUndefinedValue() const { return tag_ == UndefinedValue; }
  bool IsBooleanValue(bool& b) const {
    return ReadAs(BooleanValue, b, [this] { return payload_.boolean; });
  }
  bool IsIntegerValue(int64_t& i) const {
    return ReadAs(IntegerValue, i, [this] { return payload_.integer; });
  }
  bool IsRealValue(double& r) const {
    return ReadAs(RealValue, r, [this] { return payload_.real; });
  }
  bool IsRelativeTimeValue(double& secs) const {
    return ReadAs(RelativeTimeValue, secs, [this] { return payload_.real; });
  }
  bool IsAbsoluteTimeValue(AbsTime& t) const {
    return ReadAs(AbsoluteTimeValue, t, [this] { return *payload_.absTime; });
  }
  bool IsStringValue(std::string& s) const {
    return ReadAs(StringValue, s, [this]() -> const std::string& { return *payload_.str; });
  }
  // The held string itself (null unless a string).
  const std::string* StringPtr() const { return tag_ == StringValue ? payload_.str : nullptr; }
  bool IsRecordValue(Jovalin*& record) const;  // borrowed or shared
  bool IsListValue(ExprList*& list) const;     // borrowed or shared

  bool TruthOf(bool& b) const;
  bool NumberAsInt64(int64_t& i) const;
  bool NumberAsReal(double& r) const;
  bool NumberAsInt(int32_t& i) const;
  bool NumberAsLong(int32_t& i) const;

  bool AsSharedList(std::shared_ptr<ExprList>& out);
  bool AsSharedRecord(std::shared_ptr<Jovalin>& out);

  bool SameAs(const Value& other) const;
  bool operator==(const Value& other) const { return SameAs(other); }

  void ApplyFactor();

  void WriteTo(std::ostream& os) const;

 private:
  // The one read behind the typed getters: the payload is read only under
  // its tag.
  template <typename Out, typename Read>
  bool ReadAs(int32_t tag, Out& out, Read read) const {
    if (tag_ != tag) return false;
    out = read();
    return true;
  }
  // The one store behind the setters (value.cpp).
  template <typename Write>
  void Replace(int32_t tag, Write write);
  // A shared copy of a borrowed list or record (null when the copy fails);
  // defined with the nodes (expressions/value_nodes.cpp), whose complete
  // types the copy needs.
  static std::shared_ptr<ExprList> SharedCopyOf(const ExprList& list);
  static std::shared_ptr<Jovalin> SharedCopyOf(const Jovalin& record);

  union Payload {
    bool boolean;
    int64_t integer;
    double real;
    AbsTime* absTime;
    std::string* str;
    Jovalin* record;
    ExprList* list;
    std::shared_ptr<ExprList>* sharedList;
    std::shared_ptr<Jovalin>* sharedRecord;
  };

  Payload payload_{.integer = 0};
  int32_t tag_ = UndefinedValue;
  int32_t factor_ = NoFactor;
};

std::ostream& operator<<(std::ostream& os, const Value& v);

// Conversions used by the built-in functions; true when a value of the wanted
// type was produced into out.
bool ConvertToInteger(Value source, Value& out);
bool ConvertToReal(Value source, Value& out);
bool ConvertToString(Value source, Value& out);

// When view borrows a record or list (tags 256, 512), it becomes a shared
// value that holds owner, so what it points into lives as long as the value;
// false, with view unchanged, for any other value.
bool HoldWith(const std::shared_ptr<void>& owner, Value& view);

// When owner is a shared record or list and view borrows a record or list
// (tags 256, 512) that may live inside it, view becomes a shared value that
// holds a share of owner, so it stays valid once owner is gone. Any other
// pair is left as it is.
void DetachFrom(const Value& owner, Value& view);

// Defined real-to-integer truncation: toward zero, NaN gives 0, values beyond
// the range saturate at its ends.
int64_t TruncateToInt64(double r);
int32_t TruncateToInt32(double r);

}  // namespace jovalin
