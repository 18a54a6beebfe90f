// Built-in functions whose behaviour a table of printed values cannot show:
// random draws, the clock, the depth budget of eval, tracing, and results
// that outlive the expression that made them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/exprtree.h"
#include "jovalin/jovalin.h"
#include "jovalin/parser.h"

namespace jovalin {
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

TEST(BuiltinUnresolved, AnExpressionThatAsksForItsOwnReferencesEndsInError) {
  // Walking Z computes the scope of .C, which calls unresolved(Z) again.
  std::unique_ptr<Jovalin> record = ParseRecord(R"([ Z = strcat(unresolved(Z), "x").C ])");
  Value value;
  EXPECT_TRUE(record->ComputeAttr("Z", value));
  EXPECT_TRUE(value.IsErrorValue()) << "strcat of the error the innermost call gave";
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
}  // namespace jovalin
