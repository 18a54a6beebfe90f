/*
 * Exercises jovalin::Value through case tables and short scenarios. The tables name their operands
 * with the small builders below, which go through the shared Assign, and a loop then runs one
 * check over the rows. The scenarios cover what a table shows badly: who owns a record, whether a
 * string buffer is reused, and how the lenient switch changes truth. That switch lives outside the
 * values and outlasts a test, so the test that turns it on also turns it off.
 */
#include "jovalin/values/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/lenient_semantics.h"
#include "value_cases.h"

namespace jovalin {
namespace value_test {
namespace {

// Values of each kind, built through the shared case descriptions.
Value Made(const quarlo_test::Val& d) {
  Value v;
  quarlo_test::Assign(v, d);
  return v;
}
Value Int(int64_t i) { return Made(quarlo_test::I(i)); }
Value Real(double r) { return Made(quarlo_test::R(r)); }
Value Str(const std::string& s) { return Made(quarlo_test::S(s)); }
Value Bool(bool b) { return Made(quarlo_test::B(b)); }
Value Rel(double s) { return Made(quarlo_test::Rel(s)); }
Value Abs(int64_t secs, int32_t offset) { return Made(quarlo_test::Abs(secs, offset)); }
Value Err() { return Made(quarlo_test::E()); }
Value Undef() { return Value(); }

// Releasing a value that holds nothing must leave it a usable undefined value, not some released
// state.
TEST(Value, FreshValueIsUndefinedAndReleaseKeepsIt) {
  Value v;
  EXPECT_EQ(v.GetType(), Value::UndefinedValue);
  EXPECT_EQ(v.GetFactor(), Value::NoFactor);
  v.ReleaseContents();
  EXPECT_EQ(v.GetType(), Value::UndefinedValue);
  // Pins the layout: a member that makes Value larger than 16 bytes fails here.
  EXPECT_EQ(sizeof(Value), 16u);
}

// Sameness is stricter than numeric equality: the type tags must agree first, so 1 and 1.0 differ,
// and strings compare with case. Numbers of one type follow floating-point equality, so 0.0 equals
// -0.0 and NaN differs from itself.
TEST(Value, SameAsTable) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Value a, b;
    bool same;
  };
  // The strings with a NUL are built with an explicit length of 3. From a plain literal both would
  // stop at "a" and compare equal, and the row would no longer test the bytes behind the NUL.
  const std::vector<Case> cases = {
      {"1 vs 1.0 (tags differ)", Int(1), Real(1.0), false},
      {"1 vs 1", Int(1), Int(1), true},
      {"NaN vs NaN", Real(nan), Real(nan), false},
      {"0.0 vs -0.0", Real(0.0), Real(-0.0), true},
      {"abc vs ABC", Str("abc"), Str("ABC"), false},
      {"abc vs abc", Str("abc"), Str("abc"), true},
      {"bytes after NUL count", Str(std::string("a\0b", 3)), Str(std::string("a\0c", 3)), false},
      {"abs time offset differs", Abs(100, 0), Abs(100, 3600), false},
      {"abs time equal", Abs(100, 3600), Abs(100, 3600), true},
      {"error vs error", Err(), Err(), true},
      {"undefined vs undefined", Undef(), Undef(), true},
      {"error vs undefined", Err(), Undef(), false},
      {"true vs true", Bool(true), Bool(true), true},
      {"true vs false", Bool(true), Bool(false), false},
      {"rel 5 vs real 5", Rel(5), Real(5), false},
      {"rel 5 vs rel 5", Rel(5), Rel(5), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.SameAs(c.b), c.same) << c.what;
    // The operator has to give the same answer as SameAs, including false for two NaNs.
    EXPECT_EQ(c.a == c.b, c.same) << c.what;
  }
}

// Records are compared by content, not by address: r1 and r2 are separate objects whose attribute
// names differ only in case, and still count as the same. A different attribute value, as in r3,
// breaks it.
TEST(Value, RecordIdentityGoesThroughTheRecords) {
  Jovalin r1, r2, r3;
  r1.InsertInt("a", 1);
  r2.InsertInt("A", 1);
  r3.InsertInt("a", 2);
  // Declared after the records they point to, so the values are destroyed first.
  Value v1, v2, v3;
  v1.AssignRecord(&r1);
  v2.AssignRecord(&r2);
  v3.AssignRecord(&r3);
  EXPECT_TRUE(v1.SameAs(v2));
  EXPECT_FALSE(v1.SameAs(v3));
}

TEST(Value, ConversionTable) {
  struct Case {
    const char* what;
    // A function pointer lets one table run all three conversions.
    bool (*convert)(Value, Value&);
    Value source;
    // A failed conversion still writes its result: undefined stays undefined, and other failures
    // give error, so expected is checked for these rows too.
    bool ok;
    Value expected;
  };
  // A size letter scales by powers of 1024. For an integer the fraction is dropped before scaling,
  // so "2.9k" is 2 * 1024 = 2048, while a real keeps it and "1.5K" is 1.5 * 1024 = 1536. A blank
  // before the letter cuts the letter off, so "12 M" is 12. Reals outside the 64-bit range stop at
  // its limits.
  const std::vector<Case> cases = {
      {"int of 2.9k", ConvertToInteger, Str("2.9k"), true, Int(2048)},
      {"int of 1g", ConvertToInteger, Str("1g"), true, Int(1073741824)},
      {"int of 1.5", ConvertToInteger, Str("1.5"), true, Int(1)},
      {"int of '12 M' (blank before the letter)", ConvertToInteger, Str("12 M"), true, Int(12)},
      {"int of '  7xyz'", ConvertToInteger, Str("  7xyz"), true, Int(7)},
      {"int of -2.5", ConvertToInteger, Str("-2.5"), true, Int(-2)},
      {"int of abc", ConvertToInteger, Str("abc"), false, Err()},
      {"int of empty", ConvertToInteger, Str(""), false, Err()},
      {"int of 1T", ConvertToInteger, Str("1T"), true, Int(1099511627776)},
      {"int of rel 3.9", ConvertToInteger, Rel(3.9), true, Int(3)},
      {"int of true", ConvertToInteger, Bool(true), true, Int(1)},
      {"int of real -7.9", ConvertToInteger, Real(-7.9), true, Int(-7)},
      {"int of NaN saturates to 0", ConvertToInteger, Real(std::nan("")), true, Int(0)},
      {"int of 1e300 saturates", ConvertToInteger, Real(1e300), true,
       Int(std::numeric_limits<int64_t>::max())},
      {"int of -1e300 saturates", ConvertToInteger, Real(-1e300), true,
       Int(std::numeric_limits<int64_t>::min())},
      {"int of rel 1e12 keeps 64 bits", ConvertToInteger, Rel(1e12), true, Int(1000000000000)},
      {"int of abs time", ConvertToInteger, Abs(1234, 3600), true, Int(1234)},
      {"int of undefined", ConvertToInteger, Undef(), false, Undef()},
      {"int of error", ConvertToInteger, Err(), false, Err()},
      {"real of 1.5K", ConvertToReal, Str("1.5K"), true, Real(1536.0)},
      {"real of 0", ConvertToReal, Str("0"), true, Real(0.0)},
      {"real of empty", ConvertToReal, Str(""), false, Err()},
      {"real of rel 2.7", ConvertToReal, Rel(2.7), true, Real(2.0)},
      {"real of int", ConvertToReal, Int(3), true, Real(3.0)},
      {"real of undefined", ConvertToReal, Undef(), false, Undef()},
      {"string of string with quote", ConvertToString, Str("a\"b"), true, Str("a\"b")},
      {"string of int", ConvertToString, Int(-42), true, Str("-42")},
      {"string of real", ConvertToString, Real(2.5), true, Str("2.500000000000000E+00")},
      {"string of bool", ConvertToString, Bool(false), true, Str("false")},
      {"string of rel 90.7", ConvertToString, Rel(90.7), true, Str("01:30")},
      {"string of abs", ConvertToString, Abs(0, 3600), true, Str("1970-01-01T01:00:00+01:00")},
      {"string of abs beyond the calendar", ConvertToString,
       Abs(std::numeric_limits<int64_t>::max(), 0), false, Err()},
      {"string of error", ConvertToString, Err(), false, Err()},
      {"string of undefined", ConvertToString, Undef(), false, Undef()},
  };
  for (const Case& c : cases) {
    Value out;
    out.AssignInt(99);  // a previous content the conversion must replace
    EXPECT_EQ(c.convert(c.source, out), c.ok) << c.what;
    // SameAs also compares the tags, so an integer result where a real is expected fails even when
    // the numbers agree.
    EXPECT_TRUE(out.SameAs(c.expected)) << c.what << ": got " << out;
  }
}

// A string converted by itself keeps its bare text, but inside a record it must be written as a
// quoted literal for the record text to stay readable as an expression.
TEST(Value, StringOfRecordQuotesNestedStrings) {
  Jovalin r;
  r.InsertString("x", "x");
  Value v, out;
  v.AssignRecord(&r);
  ASSERT_TRUE(ConvertToString(v, out));
  EXPECT_TRUE(out.SameAs(Str("[ x = \"x\" ]")));
}

TEST(Value, StringCopyReusesTargetBuffer) {
  Value target = Str(std::string(64, 'x'));
  // This is the address of the std::string object itself. If it is unchanged after the assignment,
  // the new text was written into the existing string instead of a newly allocated one.
  const std::string* buffer = target.StringPtr();
  target.AssignFrom(Str("short"));
  EXPECT_EQ(target.StringPtr(), buffer);
  EXPECT_EQ(*target.StringPtr(), "short");

  // An integer has no string to reuse, so this assignment has to create one.
  Value fromInt = Int(1);
  fromInt.AssignFrom(Str("new"));
  ASSERT_NE(fromInt.StringPtr(), nullptr);
  EXPECT_EQ(*fromInt.StringPtr(), "new");

  // Self-assignment must not release the string before copying from it.
  Value self = Str("keep");
  self.AssignFrom(self);
  EXPECT_EQ(*self.StringPtr(), "keep");
}

TEST(Value, SharedRecordCopiesShareOneRecordDestroyedOnce) {
  std::weak_ptr<Jovalin> watch;
  {
    Value a;
    {
      // This local reference ends with the inner block, which leaves the value a as sole owner and
      // explains the count of 1 that follows.
      auto record = std::make_shared<Jovalin>();
      record->InsertInt("n", 1);
      watch = record;
      a.AssignSharedRecord(record);
    }
    EXPECT_EQ(watch.use_count(), 1);
    Value b(a);
    Value c;
    c = b;
    // One reference each for a, b and c: copy construction and assignment both share the record
    // rather than clone it.
    EXPECT_EQ(watch.use_count(), 3);
    EXPECT_TRUE(b.SameAs(a));
    c.AssignInt(1);  // releases its reference
    EXPECT_EQ(watch.use_count(), 2);
  }
  // With a and b gone as well, the last reference is dropped and the record must be destroyed.
  EXPECT_TRUE(watch.expired());
}

// A borrowed record cannot be handed out as shared, since its owner may end first. The call
// therefore clones it and turns v itself into the shared kind.
TEST(Value, AsSharedRecordClonesABorrowedRecord) {
  Jovalin borrowed;
  borrowed.InsertInt("n", 5);
  Value v;
  v.AssignRecord(&borrowed);
  std::shared_ptr<Jovalin> shared;
  ASSERT_TRUE(v.AsSharedRecord(shared));
  EXPECT_EQ(v.GetType(), Value::SharedRecordValue);
  EXPECT_NE(shared.get(), &borrowed);
  EXPECT_TRUE(shared->IsIdentical(borrowed));
  // The second call finds v already shared and returns the same record, so cloning happens once.
  std::shared_ptr<Jovalin> again;
  ASSERT_TRUE(v.AsSharedRecord(again));
  EXPECT_EQ(again, shared);

  Value notRecord = Int(1);
  EXPECT_FALSE(notRecord.AsSharedRecord(again));
  std::shared_ptr<ExprList> list;
  EXPECT_FALSE(notRecord.AsSharedList(list));
}

TEST(Value, TruthStrictAndLenient) {
  bool b = false;
  EXPECT_TRUE(Bool(true).TruthOf(b));
  EXPECT_TRUE(b);
  // Set to true first, so that a stray write of false by the failing call would show.
  b = true;
  EXPECT_FALSE(Int(1).TruthOf(b));
  EXPECT_TRUE(b) << "out argument untouched without a truth value";
  EXPECT_FALSE(Str("true").TruthOf(b));

  // With the switch on, numbers have a truth value: zero is false and anything else is true, NaN
  // included. Strings still have none, even "1".
  StoreLenientSwitch(true);
  EXPECT_TRUE(Int(1).TruthOf(b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Real(0.0).TruthOf(b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(Real(std::nan("")).TruthOf(b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(Str("1").TruthOf(b));
  // Restores strict mode for tests that run later in this process. The checks above are EXPECTs,
  // which do not return early, so this line is reached even when one fails.
  StoreLenientSwitch(false);
}

TEST(Value, NumericReadings) {
  int64_t i = 0;
  double r = 0;
  int32_t low = 0;
  // Truncates toward zero; rounding down would give -3.
  EXPECT_TRUE(Real(-2.9).NumberAsInt64(i));
  EXPECT_EQ(i, -2);
  EXPECT_TRUE(Bool(true).NumberAsReal(r));
  EXPECT_EQ(r, 1.0);
  // 0x100000005 is 2^32 + 5, so cutting it to 32 bits leaves 5, and the call still reports
  // success.
  EXPECT_TRUE(Int(0x100000005LL).NumberAsInt(low));
  EXPECT_EQ(low, 5) << "low 32 bits";
  // A relative time holds seconds but does not count as a number here, and a string is not parsed.
  EXPECT_FALSE(Rel(3).NumberAsInt64(i));
  EXPECT_FALSE(Str("3").NumberAsReal(r));
}

TEST(Value, ApplyFactorMakesARealAndClearsTheFactor) {
  Value v = Int(3);
  // K stands for 1024, so the integer 3 becomes the real 3072.0. The factor must be cleared in the
  // same step, or a second application would scale again.
  v.SetFactor(Value::K);
  v.ApplyFactor();
  double r = 0;
  ASSERT_TRUE(v.IsRealValue(r));
  EXPECT_EQ(r, 3072.0);
  EXPECT_EQ(v.GetFactor(), Value::NoFactor);

  // Without a factor nothing is converted, and the integer keeps its type.
  Value plain = Int(3);
  plain.ApplyFactor();
  EXPECT_EQ(plain.GetType(), Value::IntegerValue);
}

TEST(Value, StreamOutput) {
  struct Case {
    Value v;
    const char* text;
  };
  // The table's copy of rec refers to this record, so it is declared first and outlives the table.
  Jovalin r;
  r.InsertInt("a", 1);
  Value rec;
  rec.AssignRecord(&r);
  // Streaming writes a string bare, without quotes or escapes, whereas a relative time is wrapped
  // in the call that would rebuild it.
  const std::vector<Case> cases = {
      {Err(), "error"},      {Undef(), "undefined"},          {Bool(true), "true"}, {Int(-5), "-5"},
      {Str("a\"b"), "a\"b"}, {Rel(90), "relTime(\"01:30\")"}, {rec, "[ a = 1 ]"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    os << c.v;
    EXPECT_EQ(os.str(), c.text);
  }
}

}  // namespace
}  // namespace value_test
}  // namespace jovalin
