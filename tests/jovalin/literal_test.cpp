/*
 * Builds literals from values, from text and from the clock, then checks what they evaluate to,
 * how they compare and how they are copied. The factories return raw pointers that the helpers
 * take over, so each literal is freed when its owner goes out of scope. Text that cannot be read
 * as a time still yields a literal, one holding the error value, so failures are looked for in the
 * value and not in the pointer. Absolute times depend on the current zone, so tests that read or
 * write them set it first.
 */
#include "jovalin/expressions/literal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/values/time_util.h"
#include "time_zone.h"

namespace jovalin {
namespace literal_test {
namespace {

using quarlo_test::kBerlin;
using quarlo_test::SetZone;

std::unique_ptr<Literal> Own(Literal* lit) { return std::unique_ptr<Literal>(lit); }

// Evaluates without an evaluation context; a failed evaluation is recorded but does not stop the
// test, and the value is returned as it stands.
Value Eval(const ExprTree& tree) {
  Value v;
  EXPECT_TRUE(tree.ComputeStandalone(v));
  return v;
}

// A factor makes the result real even for an integer: 3 with factor M gives 3 * 2^20 = 3145728.0,
// while the plain 4 below stays an integer.
TEST(Literal, FactorIsKeptForNumbersOnlyAndAppliedOnEvaluation) {
  Value i;
  i.AssignInt(3);
  auto withFactor = Own(Literal::FromValue(i, Value::M));
  EXPECT_EQ(withFactor->GetFactor(), Value::M);
  double r = 0;
  ASSERT_TRUE(Eval(*withFactor).IsRealValue(r));
  EXPECT_EQ(r, 3.0 * 1048576);

  Value s;
  s.AssignString("3");
  auto stringLit = Own(Literal::FromValue(s, Value::M));
  EXPECT_EQ(stringLit->GetFactor(), Value::NoFactor);

  Value g;
  g.AssignInt(2);
  auto twoG = Own(Literal::FromValue(g, Value::G));
  Value reduced;
  // Starts as a non-null pointer that is never followed, so the null check proves that Reduce
  // cleared it.
  ExprTree* residual = reinterpret_cast<ExprTree*>(1);
  ASSERT_TRUE(twoG->Reduce(reduced, residual));
  EXPECT_EQ(residual, nullptr);
  ASSERT_TRUE(reduced.IsRealValue(r));
  EXPECT_EQ(r, 2147483648.0);

  auto plain = Own(literal_from_integer(4));
  int64_t n = 0;
  EXPECT_TRUE(Eval(*plain).IsIntegerValue(n));
  EXPECT_EQ(n, 4);
}

TEST(Literal, RecordsAndListsAreNotLiterals) {
  Jovalin record;
  Value v;
  v.AssignRecord(&record);
  EXPECT_EQ(Literal::FromValue(v), nullptr);
  EXPECT_EQ(LastErrorCode, 255);
  EXPECT_EQ(LastErrorText, "list and jovalin values are not literals");
}

// Identity is stricter than numeric equality: 5 and 5.0 differ by type, 5 and 5K by factor. The
// clone is taken of the literal with a factor, so a Clone that dropped it would fail here.
TEST(Literal, IdentityComparesValueAndFactor) {
  Value five, fiveReal;
  five.AssignInt(5);
  fiveReal.AssignReal(5.0);
  auto a = Own(Literal::FromValue(five));
  auto b = Own(Literal::FromValue(five));
  auto k = Own(Literal::FromValue(five, Value::K));
  auto r = Own(Literal::FromValue(fiveReal));
  EXPECT_TRUE(a->IsIdentical(*b));
  EXPECT_FALSE(a->IsIdentical(*k));
  EXPECT_FALSE(a->IsIdentical(*r));
  std::unique_ptr<ExprTree> clone(k->Clone());
  EXPECT_TRUE(clone->IsIdentical(*k));
  Jovalin record;
  EXPECT_FALSE(a->IsIdentical(record));
}

TEST(Literal, SignificantExpressionIsACopy) {
  auto lit = Own(literal_from_string("abc", 3));
  EvalContext ctx;
  Value v;
  ExprTree* sig = nullptr;
  ASSERT_TRUE(lit->ComputeWithSig(ctx, v, sig));
  ASSERT_NE(sig, nullptr);
  EXPECT_NE(sig, lit.get());
  EXPECT_TRUE(sig->IsIdentical(*lit));
  // The caller owns the returned tree. Were it the literal itself, this would free it a second
  // time.
  delete sig;
}

AbsTime AbsOf(const std::string& text) {
  auto lit = Own(Literal::AbsTimeFromText(text));
  // Starts from values that no expected time has, so a read that leaves it unset also fails the
  // comparisons of the caller.
  AbsTime t{-1, -1};
  EXPECT_TRUE(lit->GetValue().IsAbsoluteTimeValue(t)) << text;
  return t;
}

bool IsErrorLiteral(Literal* raw) {
  auto lit = Own(raw);
  return lit->GetValue().IsErrorValue();
}

TEST(Literal, AbsoluteTimeFromTextInUtc) {
  SetZone("UTC");
  const int64_t instant = 1700130030;  // 2023-11-16T10:20:30Z
  struct Case {
    const char* text;
    int64_t secs;
    int32_t offset;
  };
  // The seconds count in UTC and the offset is kept beside them: 10:20:30+01:00 is 09:20:30Z,
  // hence 3600 less, and a zone of -05:30 adds 19800.
  const std::vector<Case> cases = {
      {"2023-11-16T10:20:30Z", instant, 0},
      {"2023-11-16T10:20:30z  ", instant, 0},
      {"2023-11-16 10:20:30+01:00", instant - 3600, 3600},
      {"2023-11-16 10:20:30+0100", instant - 3600, 3600},
      {"2023-11-16 10:20:30-05:30", instant + 5 * 3600 + 1800, -(5 * 3600 + 1800)},
      {"20231116102030", instant, 0},
      {"2023-11-16", instant - (10 * 3600 + 20 * 60 + 30), 0},
      {"2023", 1672444800, 0},  // 2022-12-31T00:00:00Z: day 0 is the day before the first
  };
  for (const Case& c : cases) {
    const AbsTime t = AbsOf(c.text);
    EXPECT_EQ(t.secs, c.secs) << c.text;
    EXPECT_EQ(t.offset, c.offset) << c.text;
  }
  EXPECT_TRUE(IsErrorLiteral(Literal::AbsTimeFromText("2023-11-16 10:20:30 7")));
  EXPECT_TRUE(IsErrorLiteral(Literal::AbsTimeFromText("123")));
  EXPECT_TRUE(IsErrorLiteral(Literal::AbsTimeFromText("")));
}

TEST(Literal, AbsoluteTimeFromTextTakesTheLocalZoneWithDaylightSaving) {
  SetZone(kBerlin);
  // Summer: 12:00 local is 10:00 UTC at +02:00.
  AbsTime summer = AbsOf("2023-07-01 12:00:00");
  EXPECT_EQ(summer.secs, 1688205600);
  EXPECT_EQ(summer.offset, 7200);
  // Winter: 12:00 local is 11:00 UTC at +01:00.
  AbsTime winter = AbsOf("2023-01-15 12:00:00");
  EXPECT_EQ(winter.secs, 1673780400);
  EXPECT_EQ(winter.offset, 3600);
  // An explicit zone wins over the local one.
  AbsTime given = AbsOf("2023-07-01 12:00:00Z");
  EXPECT_EQ(given.secs, 1688212800);
  EXPECT_EQ(given.offset, 0);
  // Puts UTC back so that this test's zone does not carry over into later ones.
  SetZone("UTC");
}

TEST(Literal, AbsoluteTimeTextsReadBackToTheSameTime) {
  for (const char* tz : {"UTC", kBerlin}) {
    SetZone(tz);
    // The samples cover the epoch, a negative offset with a half hour, and a time in 2100 whose
    // seconds exceed a signed 32-bit integer. Running them under two zones shows that the offset
    // read back comes from the text and not from the local zone.
    for (AbsTime t : {AbsTime{0, 0}, AbsTime{0, 3600}, AbsTime{1688205600, 7200},
                      AbsTime{1673780400, -5 * 3600 - 1800}, AbsTime{4102444800LL, 0}}) {
      std::string text;
      ASSERT_TRUE(AbsTimeToText(t, text));
      const AbsTime back = AbsOf(text);
      EXPECT_EQ(back.secs, t.secs) << tz << " " << text;
      EXPECT_EQ(back.offset, t.offset) << tz << " " << text;
    }
  }
  SetZone("UTC");
}

TEST(Literal, AbsoluteTimeNowCarriesTheLocalOffset) {
  SetZone("UTC");
  const int64_t before = std::time(nullptr);
  auto lit = Own(Literal::FromAbsTime());
  AbsTime t;
  ASSERT_TRUE(lit->GetValue().IsAbsoluteTimeValue(t));
  EXPECT_GE(t.secs, before);
  EXPECT_LE(t.secs, before + 5);
  EXPECT_EQ(t.offset, 0);
}

TEST(Literal, RelativeTimeFromText) {
  struct Case {
    const char* text;
    double secs;
  };
  // Two fields are minutes and seconds, three start with hours, and a number before "+" counts
  // days: 2+03:04:05.5 is 172800 + 10800 + 240 + 5.5. Empty or blank text is zero here, whereas
  // empty text is an error for absolute times.
  const std::vector<Case> cases = {
      {"5", 5},        {"5m", 300},   {"1d", 86400},    {"1:30", 90},
      {"1:2:3", 3723}, {"-10s", -10}, {"1h 30m", 5400}, {"2+03:04:05.5", 183845.5},
      {"", 0},         {"  ", 0},     {"1.5s", 1.5},    {"2D 1H", 176400},
  };
  for (const Case& c : cases) {
    auto lit = Own(Literal::RelTimeFromText(c.text));
    double secs = -1;
    EXPECT_TRUE(lit->GetValue().IsRelativeTimeValue(secs)) << c.text;
    // Exact comparison works since each expected value, halves included, has an exact binary form.
    EXPECT_EQ(secs, c.secs) << c.text;
  }
  for (const char* bad : {"x5", "5 x", "1:30 abc", "--5"}) {
    EXPECT_TRUE(IsErrorLiteral(Literal::RelTimeFromText(bad))) << bad;
  }
}

// The difference is the first time minus the second, 100 - 40 = 60. Reading a real stops at the
// first character that does not fit, so "2.5e1x" gives 25, and text with no leading number gives
// undefined, not an error.
TEST(Literal, SmallFactories) {
  auto between = Own(Literal::RelTimeBetween(100, 40));
  double secs = 0;
  ASSERT_TRUE(between->GetValue().IsRelativeTimeValue(secs));
  EXPECT_EQ(secs, 60);
  auto real = Own(Literal::RealFromText("2.5e1x"));
  double r = 0;
  ASSERT_TRUE(real->GetValue().IsRealValue(r));
  EXPECT_EQ(r, 25.0);
  auto none = Own(Literal::RealFromText("x"));
  EXPECT_TRUE(none->GetValue().IsUndefinedValue());
  auto undefined = Own(Literal::UndefinedLiteral());
  EXPECT_TRUE(undefined->GetValue().IsUndefinedValue());
}

}  // namespace
}  // namespace literal_test
}  // namespace jovalin
