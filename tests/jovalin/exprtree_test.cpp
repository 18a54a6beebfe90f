/*
 * Checks the parts shared by expression nodes: the evaluation context, the last-error globals, the
 * debug trace and a few small node functions. Binding a scope follows the chain of enclosing
 * records upward to find the root, and must also end when that chain is circular. Trace lines go
 * to a process-wide printer, which the Trace fixture points at a collecting function for the
 * length of one test. A line for an error value also reads the last-error text, so tests set that
 * text before they check such a line.
 */
#include "jovalin/expressions/exprtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/eval_context.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {
namespace {

// A global, because the debug printer is a plain function pointer and cannot carry a place to
// store the lines.
std::vector<std::string> traced;
void Collect(const char* line) { traced.emplace_back(line); }

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    traced.clear();
    ExprTree::SetDebugPrinter(Collect);
  }
  // The printer is static and would otherwise go on collecting lines in later tests.
  void TearDown() override { ExprTree::SetDebugPrinter(nullptr); }
};

TEST(EvalContext, StartsWithFullBudgetAndNoRecords) {
  EvalContext ctx;
  EXPECT_EQ(ctx.depthBudget, 1000);
  EXPECT_EQ(ctx.rootRecord, nullptr);
  EXPECT_EQ(ctx.currentRecord, nullptr);
  EXPECT_FALSE(ctx.inlineOnReduce || ctx.traceOn || ctx.inScopeWalk);
}

TEST(EvalContext, BindScopeFindsTheOutermostRecord) {
  Jovalin* outer = new Jovalin;
  Jovalin* middle = new Jovalin;
  Jovalin* inner = new Jovalin;
  // Inserting a record makes the outer one its scope and its owner. That builds the chain from
  // inner to outer, and the single delete at the end frees all three.
  middle->InsertExpr("inner", inner);
  outer->InsertExpr("middle", middle);

  EvalContext ctx;
  ctx.BindScope(inner);
  EXPECT_EQ(ctx.currentRecord, inner);
  EXPECT_EQ(ctx.rootRecord, outer);

  ctx.BindScope(outer);
  EXPECT_EQ(ctx.rootRecord, outer) << "a record without scope is its own root";

  // Binding null also clears the root left by the previous call, so a context can be bound again
  // and again.
  ctx.BindScope(nullptr);
  EXPECT_EQ(ctx.rootRecord, nullptr);
  delete outer;
}

TEST(EvalContext, CircularScopeChainsHaveNoRoot) {
  Jovalin a, b, c;
  // The scopes are set directly, without ownership, as two records on the stack could not own each
  // other.
  a.SetScope(&b);
  b.SetScope(&a);
  EvalContext ctx;
  ctx.BindScope(&a);
  EXPECT_EQ(ctx.currentRecord, &a);
  EXPECT_EQ(ctx.rootRecord, nullptr);

  // A loop above the start that never comes back to it ends too.
  c.SetScope(&a);
  ctx.BindScope(&c);
  EXPECT_EQ(ctx.rootRecord, nullptr);
}

TEST(Errors, RecordErrorSetsBothAndNullTextEmpties) {
  RecordError(264, "attribute x not found to be deleted");
  EXPECT_EQ(LastErrorCode, 264);
  EXPECT_EQ(LastErrorText, "attribute x not found to be deleted");
  // The cast makes this a null C string, which is stored as empty text; the code is still set.
  RecordError(1, static_cast<const char*>(nullptr));
  EXPECT_EQ(LastErrorCode, 1);
  EXPECT_EQ(LastErrorText, "");
}

TEST_F(Trace, LiteralsAndRecordsWriteNoLine) {
  EvalContext ctx;
  ctx.traceOn = true;
  Value v;
  Literal* five = literal_from_integer(5);
  EXPECT_TRUE(five->Compute(ctx, v));
  Jovalin record;
  EXPECT_TRUE(record.Compute(ctx, v));
  // Calling the trace function directly shows that it leaves out records by itself, whether or not
  // Compute would have called it.
  ExprTree::TraceLine(record, v, 0);
  EXPECT_TRUE(traced.empty());
  delete five;
}

TEST_F(Trace, LineFormatByValue) {
  Literal* node = literal_from_string("x", 1);
  auto line = [&](const Value& v, double elapsed = 0) {
    traced.clear();
    ExprTree::TraceLine(*node, v, elapsed);
    // Anything but exactly one line gives a text that no expectation below matches.
    return traced.size() == 1 ? traced[0] : std::string("<none>");
  };
  Value v;
  v.AssignInt(5);
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> 5\n");
  v.AssignReal(0.5);
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> 0.5\n");
  v.AssignBool(true);
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> TRUE\n");
  v.AssignUndefined();
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> UNDEFINED\n");
  v.AssignString("bare");
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> bare\n");
  v.AssignRelTime(3.0);
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> RELATIVE TIME\n");
  Jovalin r;
  v.AssignRecord(&r);
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> JOVALIN\n");

  v.AssignError();
  // The last error is global, so it is emptied first. With no text the line ends at ERROR; with a
  // text, that text follows in parentheses.
  RecordError(0, static_cast<const char*>(nullptr));
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> ERROR\n");
  RecordError(264, "T");
  EXPECT_EQ(line(v), "Jovalin debug: \"x\" --> ERROR (T)\n");

  v.AssignInt(1);
  // Elapsed time is given in seconds and shown in milliseconds, so 0.0015 prints as 1.50000ms. The
  // zero used above leaves the bracket out.
  EXPECT_EQ(line(v, 0.0015), "Jovalin debug: [1.50000ms] \"x\" --> 1\n");
  delete node;
}

TEST_F(Trace, SilentWithoutPrinter) {
  ExprTree::SetDebugPrinter(nullptr);
  Literal* node = literal_from_integer(1);
  Value v;
  v.AssignInt(1);
  ExprTree::TraceLine(*node, v, 0);
  EXPECT_TRUE(traced.empty());
  delete node;
}

TEST(ExprTree, StandaloneEvaluationOfALiteral) {
  Value seven;
  seven.AssignInt(7);
  // The factor is applied on evaluation and turns the integer 7 into the real number 7168, which
  // is 7 times 1024.
  Literal* lit = Literal::FromValue(seven, Value::K);
  Value v;
  ASSERT_TRUE(lit->ComputeStandalone(v));
  double r = 0;
  ASSERT_TRUE(v.IsRealValue(r));
  EXPECT_EQ(r, 7168.0);
  delete lit;
}

TEST(ExprTree, AsJovalinOnlyForRecords) {
  Jovalin record;
  Jovalin* out = nullptr;
  EXPECT_TRUE(record.AsJovalin(&out));
  EXPECT_EQ(out, &record);
  // The output pointer is optional, so a caller may ask just whether the node is a record.
  EXPECT_TRUE(record.AsJovalin(nullptr));
  Literal* lit = literal_from_bool(true);
  out = nullptr;
  EXPECT_FALSE(lit->AsJovalin(&out));
  EXPECT_EQ(out, nullptr);
  delete lit;
}

TEST(ExprTree, AddressHashSumsTheKeyBytes) {
  // The address has the bytes 1 and 2 and zeros otherwise. Their sum of 3 does not depend on byte
  // order; it is then reduced by the table size, giving 3 for 100 and 1 for 2.
  const void* key = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x0102));
  EXPECT_EQ(ExprTree::AddressHash(key, 100), 3u);
  EXPECT_EQ(ExprTree::AddressHash(key, 2), 1u);
}

}  // namespace
}  // namespace jovalin
