// The bounds of one evaluation: records whose work or built size doubles at
// every level end at a bound with the error value (or with the exact value,
// where a shared reference is computed once), and sharing never changes
// what an honest record gives.
#include "jovalin/expressions/evaluation_bounds.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace evaluation_bounds_test {
namespace {

using Record = std::unique_ptr<Jovalin>;

// [ a0 = shape(a1); a1 = shape(a2); ...; aN = base ], where shape writes X
// for the next level's name.
std::string Chain(const std::string& shape, int levels, const std::string& base) {
  std::string text = "[ ";
  for (int i = 0; i < levels; ++i) {
    const std::string next = "a" + std::to_string(i + 1);
    std::string level = shape;
    for (size_t at = level.find('X'); at != std::string::npos; at = level.find('X', at)) {
      level.replace(at, 1, next);
      at += next.size();
    }
    text += "a" + std::to_string(i) + " = " + level + "; ";
  }
  return text + "a" + std::to_string(levels) + " = " + base + " ]";
}

Record Parse(const std::string& text) {
  JovalinParser parser;
  return Record(parser.ParseRecordString(text, true));
}

// The value of the expression in the record, printed; "failed" when the
// evaluation failed.
std::string Printed(const Jovalin& record, const std::string& expression) {
  Value value;
  if (!record.ComputeExprText(expression, value)) return "failed";
  std::string text;
  JovalinUnParser printer;
  printer.UnparseValue(text, value);
  return text;
}

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Bomb {
  const char* name;
  const char* shape;
  const char* base;
  const char* expression;  // evaluated in the record, then printed
  std::string expected;
};

// Each row runs in a child held to a CPU time far above the goal, so a
// regression fails instead of hanging; its memory is checked there too,
// with room for the sanitizers' own.
constexpr rlim_t kCpuSecondsGuard = 20;
constexpr long kMaxRssGrowthKiB = 512 * 1024;

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What a row gives when its evaluation ends at the work or the size bound:
// the error value, as a value or as a failed evaluation, counted once in
// EvaluationsCutShort.
const char kAtABound[] = "at a bound";

void RunBounded(const std::function<std::string()>& row, const std::string& expected,
                long maxRssGrowthKiB = kMaxRssGrowthKiB) {
  const rlimit cpu{kCpuSecondsGuard, kCpuSecondsGuard};
  setrlimit(RLIMIT_CPU, &cpu);
  const long before = MaxRssKiB();
  const uint64_t cutBefore = EvaluationsCutShort();
  std::string got = row();
  const uint64_t cut = EvaluationsCutShort() - cutBefore;
  const long grown = MaxRssKiB() - before;
  if ((got == "error" || got == "failed") && cut == 1) got = kAtABound;
  if (got != expected || (expected != kAtABound && cut != 0)) {
    std::fprintf(stderr, "gave %.200s (%zu bytes), cut short %llu times\n", got.c_str(), got.size(),
                 static_cast<unsigned long long>(cut));
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (grown > maxRssGrowthKiB) {
    std::fprintf(stderr, "grew by %ld KiB\n", grown);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(EvaluationBoundsDeathTest, BombsEndAtABoundOrWithTheExactValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bomb bombs[] = {
      {"sum", "X + X", "1", "a0", "1152921504606846976"},
      {"conditional", "(X == X) ? X : X", "1", "a0", "1"},
      {"strcat", "strcat(X, X)", "\"ab\"", "a0", kAtABound},
      {"ten-way strcat", "strcat(X, X, X, X, X, X, X, X, X, X)", "\"ab\"", "a0", kAtABound},
      {"size of strcat", "strcat(X, X)", "\"ab\"", "size(a0)", kAtABound},
      {"join", "join(\",\", X, X)", "\"ab\"", "a0", kAtABound},
      {"replaceall", "replaceall(\".\", X, \"&&\", \"g\")", "\"ab\"", "a0", kAtABound},
      {"list", "{ X, X }", "1", "a0", "{ a1,a1 }"},
      {"list printed", "{ X, X }", "1", "string(a0)", "\"{ a1,a1 }\""},
      {"size of list", "{ X, X }", "1", "size(a0)", "2"},
      {"member of list", "{ X, X }", "1", "member(1, a0)", "false"},
      {"record", "[ l = X; r = X ]", "1", "a0", "[ r = a1; l = a1 ]"},
      {"size of record", "[ l = X; r = X ]", "1", "size(a0)", "2"},
      {"string of the element", "strcat(string(X), string(X))", "1", "a0", kAtABound},
      {"projection", "{ [n = X], [n = X] }.n", "1", "size(a0)", kAtABound},
  };
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    const std::string text = Chain(bomb.shape, 60, bomb.base);
    EXPECT_EXIT(RunBounded(
                    [&] {
                      Record record = Parse(text);
                      return record ? Printed(*record, bomb.expression) : "unread";
                    },
                    bomb.expected),
                ::testing::ExitedWithCode(0), "")
        << bomb.name;
  }
}

TEST(EvaluationBoundsDeathTest, WorkThatCannotBeSharedEndsAtTheWorkBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The clock makes every level impure, so nothing is kept: the doubling
  // runs into the work bound, and the evaluation fails as an exhausted depth
  // budget does.
  const std::string text = Chain("X + X + (time() - time())", 60, "1");
  EXPECT_EXIT(RunBounded(
                  [&] {
                    Record record = Parse(text);
                    return Printed(*record, "a0");
                  },
                  kAtABound),
              ::testing::ExitedWithCode(0), "");
}

// A built-in's own work counts as the evaluator's does: a pattern that
// backtracks without end, reached through the clock so that nothing is
// shared; a pairwise look at two lists of 262,144 items each; a
// substitution over 512 KiB whose pattern has 240 groups the replacement
// never names; a replacement that names one match 4,096 times. Each held an
// evaluator for minutes, or built 120 MiB or more in one match.
TEST(EvaluationBoundsDeathTest, BuiltinsWorkEndsAtTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string nested = Repeated("(", 240) + ".*" + Repeated(")", 240);
  const struct {
    const char* name;
    std::string text;
    std::string expression;
    std::string expected;
    long maxRssGrowthKiB;
  } shapes[] = {
      {"backtracking through the clock",
       Chain("X + X", 40, "time() > 0 ? regexp(\"(a+)+$\", \"" + std::string(30, 'a') + "!\") : 0"),
       "a0", kAtABound, kMaxRssGrowthKiB},
      {"doubled lists intersected", Chain("strcat(X, X)", 18, "\"x,\""),
       "stringListsIntersect(a0, toupper(a0))", kAtABound, kMaxRssGrowthKiB},
      {"unnamed groups of a large value", "[ a0 = \"" + std::string(512 * 1024, 'a') + "\" ]",
       "size(regexps(\"" + nested + "\", a0, \"x\"))", "1", 64 * 1024},
      {"one match repeated 4,096 times", "[ a0 = \"" + std::string(512 * 1024, 'a') + "\" ]",
       "regexps(\".*\", a0, \"" + Repeated("\\\\0", 4096) + "\")", kAtABound, 64 * 1024},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EXIT(RunBounded(
                    [&] {
                      Record record = Parse(shape.text);
                      return record ? Printed(*record, shape.expression) : "unread";
                    },
                    shape.expected, shape.maxRssGrowthKiB),
                ::testing::ExitedWithCode(0), "");
  }
}

// A built-in that works without charging anything: burnUncharged(n) spins
// for n microseconds of the thread's processor time and gives n. It stands
// for any work a charge was forgotten for.
bool BurnUncharged(const char*, const std::vector<ExprTree*>& arguments, EvalContext& context,
                   Value& result) {
  Value micros;
  int64_t n = 0;
  if (arguments.size() != 1 || !arguments[0]->Compute(context, micros) ||
      !micros.IsIntegerValue(n)) {
    result.AssignError();
    return true;
  }
  const uint64_t until = ThreadProcessorNanoseconds() + static_cast<uint64_t>(n) * 1000U;
  while (ThreadProcessorNanoseconds() < until) {
  }
  result.AssignInt(n);
  return true;
}

// Sets the processor allowance (as the sanitizer builds scale it) while it
// lives.
class AllowanceFor {
 public:
  explicit AllowanceFor(uint64_t milliseconds) { SetProcessorAllowance(milliseconds * 1'000'000U); }
  ~AllowanceFor() { SetProcessorAllowance(0); }
};

// Work no charge sees ends at the processor allowance: a doubling chain
// whose every leaf burns a millisecond (reached through the clock, so
// nothing is shared) would take its 750,000 steps, over two minutes; the
// clock ends it after the allowance, far inside the guard.
TEST(EvaluationBoundsDeathTest, UnchargedWorkEndsAtTheProcessorAllowance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FunctionCall::AddFunction("burnUncharged", BurnUncharged);
  const std::string text = Chain("X + X", 40, "time() > 0 ? burnUncharged(1000) : 0");
  EXPECT_EXIT(RunBounded(
                  [&] {
                    const AllowanceFor allowance(20);
                    Record record = Parse(text);
                    return Printed(*record, "a0");
                  },
                  kAtABound),
              ::testing::ExitedWithCode(0), "");
}

// The evaluations under one budget share one allowance: short evaluations
// that each burn 2 ms, none of them long enough for the meter to look at
// the clock, spend it together, and from then on every evaluation under the
// budget ends at its first step. Honest evaluations under a budget of their
// own, many thousands of them, never meet it.
TEST(EvaluationBounds, EvaluationsUnderOneBudgetShareOneProcessorAllowance) {
  FunctionCall::AddFunction("burnUncharged", BurnUncharged);
  const AllowanceFor allowance(20);
  Record record = Parse("[ burn = burnUncharged(2000); sum = 1 + 2 ]");
  ASSERT_TRUE(record);
  {
    const SharedWorkBudget budget;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Printed(*record, "sum"), "3") << i;
    EXPECT_GT(budget.TimeLeft(), 0U);
  }
  const SharedWorkBudget budget;
  int burnt = 0;
  while (budget.TimeLeft() > 0 && burnt < 100000) {
    EXPECT_EQ(Printed(*record, "burn"), "2000");
    ++burnt;
  }
  EXPECT_EQ(budget.TimeLeft(), 0U);
  // Each burn takes 2 ms of processor time, and at least as much of the
  // wall clock, which counts for these short evaluations (more on a loaded
  // machine, where the thread waits for a processor).
  EXPECT_LT(static_cast<uint64_t>(burnt) * 2'000'000U, 2 * ProcessorAllowanceNs());
  EXPECT_EQ(Printed(*record, "sum"), "failed");
}

struct Sharing {
  const char* name;
  std::string text;
  const char* expression;
  std::string expected;
};

TEST(EvaluationBounds, SharedReferencesGiveTheValuesTheLanguageGives) {
  const Sharing rows[] = {
      {"sum of 16 levels", Chain("X + X", 16, "1"), "a0", "65536"},
      {"sum of 20 levels", Chain("X + X", 20, "1"), "a0", "1048576"},
      {"strcat of 10 levels", Chain("strcat(X, X)", 10, "\"ab\""), "a0",
       "\"" + Repeated("ab", 1024) + "\""},
      {"ten-way strcat of 4 levels", Chain("strcat(X, X, X, X, X, X, X, X, X, X)", 4, "\"ab\""),
       "size(a0)", "20000"},
      {"last level from the other end", Chain("X + X", 16, "1"), "a16 + a0", "65537"},
      {"through a function", Chain("X + X", 16, "1"), "ifThenElse(true, a0, 0)", "65536"},
  };
  for (const Sharing& row : rows) {
    SCOPED_TRACE(row.name);
    Record record = Parse(row.text);
    ASSERT_TRUE(record);
    const uint64_t before = EvaluationsCutShort();
    EXPECT_EQ(Printed(*record, row.expression), row.expected);
    EXPECT_EQ(EvaluationsCutShort(), before) << "an honest evaluation is never cut short";
  }
}

TEST(EvaluationBounds, ImpureValuesAreNeverShared) {
  // t is costly enough to keep, but reaches the random source: each use
  // computes it again, so two uses differ (all but certainly).
  const std::string text = Chain("X + X", 8, "1") + "";
  Record record = Parse("[ t = random(1000000000) + a0; " + text.substr(2));
  ASSERT_TRUE(record);
  EXPECT_EQ(Printed(*record, "t == t"), "false");
}

TEST(EvaluationBounds, AKeptValueServesOnlyWhereTheDepthBudgetWouldHaveLetItBeComputed) {
  // x needs 600 steps of depth. Computed first at the top, it succeeds; then
  // reached again 500 steps down, the budget left cannot compute it, and
  // the evaluation fails as it does without sharing.
  std::string text = "[ x = y0 + 0; ";
  for (int i = 0; i < 600; ++i)
    text += "y" + std::to_string(i) + " = y" + std::to_string(i + 1) + "; ";
  text += "y600 = 1; deep = z0; ";
  for (int i = 0; i < 500; ++i)
    text += "z" + std::to_string(i) + " = z" + std::to_string(i + 1) + "; ";
  text += "z500 = x ]";
  Record record = Parse(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(Printed(*record, "x"), "1");
  EXPECT_EQ(Printed(*record, "deep"), "failed");
  EXPECT_EQ(Printed(*record, "x + deep"), "failed");
  EXPECT_EQ(Printed(*record, "x + 0"), "1");
}

TEST(EvaluationBounds, AValueReachedThroughACycleIsNotKept) {
  // b alone is an error through the cycle b -> c -> b; under a, which c also
  // reaches, every step meets the cycle sooner, and the result stays what
  // evaluation gives without sharing.
  Record record = Parse(Chain("X + X", 6, "1").substr(0, Chain("X + X", 6, "1").size() - 1) +
                        "; b = c + a0; c = isError(b) ? 1 : 2; d = b + b + c ]");
  ASSERT_TRUE(record);
  EXPECT_EQ(Printed(*record, "b"), "failed");
  EXPECT_EQ(Printed(*record, "c"), "failed");
  EXPECT_EQ(Printed(*record, "d"), "failed");
}

TEST(EvaluationBounds, APrintedValueStopsAtTheSizeBound) {
  // Lists of 2^i strings of 10,000 bytes, built by projection: l7 is within
  // the size bound, its text is not, and printing it gives the error value.
  std::string text = "[ s = \"" + std::string(10000, 'x') + "\"; l0 = { [n = s] }.n; ";
  for (int i = 1; i <= 14; ++i) {
    text += "l" + std::to_string(i) + " = { [n = l" + std::to_string(i - 1) + "], [n = l" +
            std::to_string(i - 1) + "] }.n; ";
  }
  text += "]";
  Record record = Parse(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(Printed(*record, "size(string(l6))"), "640699");
  const uint64_t before = EvaluationsCutShort();
  EXPECT_EQ(Printed(*record, "size(l7)"), "2");
  EXPECT_EQ(EvaluationsCutShort(), before);
  EXPECT_EQ(Printed(*record, "size(string(l7))"), "error");
  EXPECT_EQ(EvaluationsCutShort(), before + 1);
  EXPECT_EQ(Printed(*record, "size(l14)"), "failed") << "the copies pass the work bound";
}

}  // namespace
}  // namespace evaluation_bounds_test
}  // namespace jovalin
