// Built-in functions whose behaviour a table of printed values cannot show:
// random draws, the clock, the depth budget of eval, tracing, results that
// outlive the expression that made them, and matches bounded on any stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace builtins_test {
namespace {

std::unique_ptr<ExprTree> Parse(const std::string& text) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> tree(parser.ParseExprString(text, true));
  EXPECT_NE(tree, nullptr) << text;
  return tree;
}

std::unique_ptr<Jovalin> ParseRecord(const std::string& text) {
  JovalinParser parser;
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
  EXPECT_NE(record, nullptr) << text;
  return record;
}

// Evaluates a standalone expression; the call must succeed.
Value Evaluate(const std::string& text) {
  Value value;
  std::unique_ptr<ExprTree> tree = Parse(text);
  if (tree) {
    EXPECT_TRUE(tree->ComputeStandalone(value)) << text;
  }
  return value;
}

TEST(BuiltinRandom, StaysInRangeAndCoversIt) {
  struct Draw {
    const char* text;
    int64_t low, high;  // inclusive
  };
  for (const Draw& draw : {Draw{"random(10)", 0, 9}, Draw{"random(-10)", 0, 9},
                           Draw{"random(-9223372036854775807 - 1)", 0, 32767}}) {
    SCOPED_TRACE(draw.text);
    std::set<int64_t> seen;
    for (int i = 0; i < 5000; ++i) {
      int64_t n = -1;
      ASSERT_TRUE(Evaluate(draw.text).IsIntegerValue(n));
      ASSERT_GE(n, draw.low);
      ASSERT_LE(n, draw.high);
      seen.insert(n);
    }
    if (draw.high < 10) {
      EXPECT_EQ(seen.size(), 10u);  // every value turns up
    }
  }
}

TEST(BuiltinRandom, RealsLieBetweenZeroAndTheirBound) {
  struct Draw {
    const char* text;
    double low, high;
  };
  for (const Draw& draw : {Draw{"random()", 0.0, 1.0}, Draw{"random(2.0)", 0.0, 2.0},
                           Draw{"random(-2.0)", -2.0, 0.0}}) {
    SCOPED_TRACE(draw.text);
    double smallest = draw.high, largest = draw.low;
    for (int i = 0; i < 5000; ++i) {
      double r = -100;
      ASSERT_TRUE(Evaluate(draw.text).IsRealValue(r));
      ASSERT_GE(r, draw.low);
      ASSERT_LE(r, draw.high);
      smallest = std::min(smallest, r);
      largest = std::max(largest, r);
    }
    // Spread over the range, not stuck at one end.
    const double span = draw.high - draw.low;
    EXPECT_LT(smallest, draw.low + span / 10);
    EXPECT_GT(largest, draw.high - span / 10);
  }
}

TEST(BuiltinClock, TimeFunctionsAgreeWithTheClock) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = 0;
  ASSERT_TRUE(Evaluate("time()").IsIntegerValue(now));
  AbsTime current;
  ASSERT_TRUE(Evaluate("currenttime()").IsAbsoluteTimeValue(current));
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(current.secs, after);
  EXPECT_LE(current.secs - now, 1);

  // One hour east in winter, two in summer.
  EXPECT_TRUE(current.offset == 3600 || current.offset == 7200) << current.offset;
  double zone = 0;
  ASSERT_TRUE(Evaluate("timezoneoffset()").IsRelativeTimeValue(zone));
  EXPECT_EQ(zone, current.offset);

  double sinceMidnight = -1;
  ASSERT_TRUE(Evaluate("daytime()").IsRelativeTimeValue(sinceMidnight));
  EXPECT_GE(sinceMidnight, 0);
  EXPECT_LT(sinceMidnight, 86400);

  AbsTime made;
  ASSERT_TRUE(Evaluate("absTime()").IsAbsoluteTimeValue(made));
  EXPECT_GE(made.secs, current.secs);
  EXPECT_EQ(made.offset, current.offset);
}

TEST(BuiltinEval, AnAttributeThatEvaluatesItselfEndsInError) {
  std::unique_ptr<Jovalin> record =
      ParseRecord(R"([ A = eval("A"); B = eval("C") + 1; C = eval("B") ])");
  for (const char* name : {"A", "B"}) {
    SCOPED_TRACE(name);
    Value value;
    EXPECT_FALSE(record->ComputeAttr(name, value));
    EXPECT_TRUE(value.IsErrorValue());
  }
}

// A record whose attribute reaches itself twice, through a function, an
// index or eval, doubled the work at every level of the depth budget: each
// must end at once, in error.
class TwiceReachedCycle : public ::testing::TestWithParam<const char*> {};

TEST_P(TwiceReachedCycle, EndsInError) {
  std::unique_ptr<Jovalin> record = ParseRecord(GetParam());
  Value value;
  const bool ok = record->ComputeAttr("a", value);
  EXPECT_TRUE(!ok || value.IsErrorValue());
}

INSTANTIATE_TEST_SUITE_P(
    Records, TwiceReachedCycle,
    ::testing::Values(R"([ l = { sum(l) + sum(l) }; a = sum(l) ])",
                      R"([ l = { l[0] + l[0] }; a = l[0] ])",
                      R"([ l = { member(1, l), member(2, l) }; a = member(3, l) ])",
                      R"([ l = { size(join(l)) + size(join(l)) }; a = join(l) ])",
                      R"([ a = eval("a") + eval("a") ])"));

TEST(BuiltinUnresolved, AnExpressionThatAsksForItsOwnReferencesEndsInError) {
  // Walking Z computes the scope of .C, which calls unresolved(Z) again.
  std::unique_ptr<Jovalin> record = ParseRecord(R"([ Z = strcat(unresolved(Z), "x").C ])");
  Value value;
  EXPECT_TRUE(record->ComputeAttr("Z", value));
  EXPECT_TRUE(value.IsErrorValue()) << "strcat of the error the innermost call gave";
}

TEST(BuiltinUnresolved, ACycleThroughTwoPathsEndsAtOnce) {
  // X is reached twice in U (directly and through M), and its scope calls
  // unresolved(U), which walks U again. Left to the depth budget alone, each
  // level doubled the work: walks and evaluations of U ran for hours. The
  // inner walk of U is a cycle and fails, so the outer one finds no names.
  std::unique_ptr<Jovalin> record =
      ParseRecord(R"([ U = [ M = X; X = strcat(unresolved(U), L).C; D = 4 ]; W = unresolved(U) ])");
  Value value;
  ASSERT_TRUE(record->ComputeAttr("W", value));
  const std::string* text = value.StringPtr();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "");

  Jovalin* inner = nullptr;
  ASSERT_TRUE(record->LookupExpr("U")->AsJovalin(&inner));
  ASSERT_TRUE(inner->ComputeAttr("X", value));
  EXPECT_TRUE(value.IsUndefinedValue()) << "undefined L makes the scope undefined";

  NameSet external;
  EXPECT_TRUE(record->CollectExternalRefs(record->LookupExpr("U"), external, true));
  EXPECT_EQ(external, NameSet{"strcat(unresolved(U),L).C"});
  NameSet internal;
  EXPECT_TRUE(record->CollectInternalRefs(record->LookupExpr("U"), internal, true));
  EXPECT_EQ(internal, NameSet{"U"});
}

// Runs body on a thread of its own with the given stack size.
template <typename Body>
void OnThreadWithStack(size_t stack_bytes, Body body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<Body*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Patterns that recurse once per subject character, or backtrack without
// end, against a 100,000-character subject (and a 100,000-character name
// for unresolved): each function answers an error value instead of
// overflowing the stack or spinning, on a full stack and on a small one,
// while a pattern that needs no such depth still matches.
TEST(BuiltinRegex, MatchesThatReachTheirBoundsGiveError) {
  const std::string longText(100000, 'a');
  std::unique_ptr<Jovalin> record =
      ParseRecord("[ Long = \"" + longText + "\"; Thirty = \"" + std::string(30, 'a') +
                  "b\"; X = " + longText + " + 1 ]");
  struct Case {
    const char* text;
    const char* answer;  // "error", "true" or "false"
  } const cases[] = {
      {"regexp(\"^(a|b)*$\", Long)", "error"},
      {"regexp(\"^(.)*$\", Long)", "error"},
      {"regexp(\"(a+)+$\", Thirty)", "error"},
      {"regexpmember(\"^(a|b)*$\", { Long, \"b\" })", "error"},
      {"regexps(\"^(.)*$\", Long, \"x\")", "error"},
      {"replace(\"^(a|b)*$\", Long, \"x\")", "error"},
      {"replaceall(\"(a|b)*$\", Long, \"x\")", "error"},
      {"unresolved(X, \"^(a|b)*$\")", "error"},
      {"regexp(\"^a+$\", Long)", "true"},
      {"regexp(\"^a*b$\", Long)", "false"},
      {"unresolved(X, \"^a+$\")", "true"},
  };
  auto check_all = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      std::unique_ptr<ExprTree> tree = Parse(c.text);
      ASSERT_NE(tree, nullptr);
      tree->SetScope(record.get());
      Value value;
      tree->ComputeStandalone(value);
      bool b = false;
      if (std::string(c.answer) == "error") {
        EXPECT_TRUE(value.IsErrorValue());
      } else {
        ASSERT_TRUE(value.IsBooleanValue(b));
        EXPECT_EQ(b, std::string(c.answer) == "true");
      }
    }
  };
  check_all();
  OnThreadWithStack(size_t{512} << 10, check_all);
}

// Lists long enough to go through a set answer as short ones do: one item
// in common anywhere, none, and a delimiter set of every punctuation byte.
TEST(BuiltinStringLists, LongListsIntersectAsShortOnesDo) {
  std::string many, others;
  for (int i = 0; i < 200; ++i) {
    many += "item" + std::to_string(i) + ",";
    others += "other" + std::to_string(i) + " ";
  }
  const struct {
    std::string text;
    bool answer;
  } cases[] = {
      {"stringListsIntersect(\"" + many + "\", \"" + others + "item199\")", true},
      {"stringListsIntersect(\"" + others + "item7\", \"" + many + "\")", true},
      {"stringListsIntersect(\"" + many + "\", \"" + others + "\")", false},
      {"stringListsIntersect(\"" + many + "\", \"item\")", false},
      {"stringListsIntersect(\"a;b:c\", \"x.y!c\", \"!#$%&'()*+,-./:;<=>?@[]^_`{|}~\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    bool b = !c.answer;
    ASSERT_TRUE(Evaluate(c.text).IsBooleanValue(b));
    EXPECT_EQ(b, c.answer);
  }
}

TEST(BuiltinEval, GivesBackTheDepthItBorrows) {
  std::unique_ptr<Jovalin> record = ParseRecord(R"([ N = 7 ])");
  std::unique_ptr<ExprTree> tree = Parse(R"x(eval("eval(\"N + 1\")"))x");
  EvalContext context;
  context.BindScope(record.get());
  Value value;
  ASSERT_TRUE(tree->Compute(context, value));
  int64_t n = 0;
  EXPECT_TRUE(value.IsIntegerValue(n));
  EXPECT_EQ(n, 8);
  EXPECT_EQ(context.depthBudget, EvalContext::kInitialDepthBudget);

  // With no budget left the call fails before parsing anything.
  context.depthBudget = 0;
  EXPECT_FALSE(tree->Compute(context, value));
  EXPECT_TRUE(value.IsErrorValue());
}

std::vector<std::string> traceLines;
void CollectTrace(const char* line) { traceLines.push_back(line); }

// A record read by eval belongs to the value, as splittime's does: it
// outlives the expression that made it, and so do the lists inside it.
TEST(BuiltinEval, ResultOwnsTheRecordItRead) {
  Value copy;
  {
    Value value = Evaluate(R"(eval("[a = 40; l = { a, 2 }]"))");
    copy = value;
  }
  ASSERT_EQ(copy.GetType(), Value::SharedRecordValue);
  Jovalin* read = nullptr;
  ASSERT_TRUE(copy.IsRecordValue(read));
  int64_t total = 0;
  Value sum;
  ASSERT_TRUE(read->ComputeExprText("sum(l)", sum));
  EXPECT_TRUE(sum.IsIntegerValue(total));
  EXPECT_EQ(total, 42);
}

TEST(BuiltinDebug, TracesItsArgumentAndRestoresTracing) {
  traceLines.clear();
  ExprTree::SetDebugPrinter(CollectTrace);
  std::unique_ptr<Jovalin> record = ParseRecord(R"([ Loop = Loop + 1 ])");
  struct Run {
    const char* text;
    bool succeeds;
    std::vector<std::string> lines;
  };
  const Run runs[] = {
      {"debug(1 + 2)", true, {"Jovalin debug: 1 + 2 --> 3\n"}},
      {"debug(Loop)", false, {}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.text);
    for (bool tracing : {false, true}) {
      traceLines.clear();
      std::unique_ptr<ExprTree> tree = Parse(run.text);
      EvalContext context;
      context.BindScope(record.get());
      context.traceOn = tracing;
      Value value;
      EXPECT_EQ(tree->Compute(context, value), run.succeeds);
      EXPECT_EQ(context.traceOn, tracing);
      if (run.succeeds) {
        // The call node itself is traced too when tracing was already on.
        std::vector<std::string> expected = run.lines;
        if (tracing) expected.push_back("Jovalin debug: debug(1 + 2) --> 3\n");
        EXPECT_EQ(traceLines, expected);
      }
    }
  }
  ExprTree::SetDebugPrinter(nullptr);
}

TEST(BuiltinSize, CountsOnlyTheRecordsOwnAttributes) {
  std::unique_ptr<Jovalin> parent = ParseRecord("[ a = 1; b = 2; c = 3; d = 4; e = 5 ]");
  std::unique_ptr<Jovalin> outer = ParseRecord("[ Child = [ x = 1; y = 2 ] ]");
  Jovalin* child = nullptr;
  ASSERT_TRUE(outer->LookupExpr("Child")->AsJovalin(&child));
  child->SetChainParent(parent.get());

  std::unique_ptr<ExprTree> tree = Parse("size(Child) * 10 + Child.e");
  Value value;
  ASSERT_TRUE(outer->ComputeExpr(tree.get(), value));
  int64_t n = 0;
  EXPECT_TRUE(value.IsIntegerValue(n));
  EXPECT_EQ(n, 25);  // 2 own attributes; e is seen through the chain but not counted
}

// The split record belongs to the value: it outlives the expression that
// made it and goes with the last copy of the value.
TEST(BuiltinSplitTime, ResultOwnsItsRecord) {
  Value copy;
  {
    Value value = Evaluate("splittime(absTime(4102444800, 3600))");
    copy = value;
  }
  Jovalin* split = nullptr;
  ASSERT_TRUE(copy.IsRecordValue(split));
  ASSERT_EQ(copy.GetType(), Value::SharedRecordValue);
  int64_t year = 0, offset = 0;
  EXPECT_TRUE(split->ComputeAttrInt64Exact("Year", year));
  EXPECT_TRUE(split->ComputeAttrInt64Exact("Offset", offset));
  EXPECT_EQ(year, 2100);
  EXPECT_EQ(offset, 3600);
}

}  // namespace
}  // namespace builtins_test
}  // namespace jovalin
