// Function-call nodes and the process-wide function table.
#include "jovalin/expressions/fnCall.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"
#include "tests/jovalin/tree_text.h"

namespace jovalin {
namespace fnCall_test {
namespace {

// Concatenates string arguments; anything else gives error.
bool TestCat(const char*, const std::vector<ExprTree*>& args, EvalContext& ctx, Value& result) {
  std::string out;
  for (const ExprTree* arg : args) {
    Value v;
    if (!arg->Compute(ctx, v)) {
      // A false return means that evaluation itself broke down, and it is passed on to the caller
      // together with an error value.
      result.AssignError();
      return false;
    }
    std::string s;
    if (!v.IsStringValue(s)) {
      // A wrong type is an ordinary outcome: the result is error, but the evaluation worked, so
      // the function returns true.
      result.AssignError();
      return true;
    }
    out += s;
  }
  result.AssignString(out);
  return true;
}

// Gives the name it was called by, without looking at its arguments.
bool EchoName(const char* name, const std::vector<ExprTree*>&, EvalContext&, Value& result) {
  // The name comes from the calling node in the spelling used there, which lets tests see how the
  // node stores it.
  result.AssignCString(name);
  return true;
}

// Evaluation itself fails.
bool Fails(const char*, const std::vector<ExprTree*>&, EvalContext&, Value& result) {
  result.AssignError();
  return false;
}

// A record value, which cannot stand as a literal.
bool SomeRecord(const char*, const std::vector<ExprTree*>&, EvalContext&, Value& result) {
  // Static, because the value refers to the record and would otherwise point at something that
  // ended with this call.
  static Jovalin record;
  result.AssignRecord(&record);
  return true;
}

// Registers the test functions once for the suite in the process-wide table, and offers helpers to
// build, print and evaluate calls. Whatever a test adds to that table stays there for tests run
// later in the same process.
class FunctionCallTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The entry with the null name ends the array. The one behind it must never be registered,
    // which a later test checks through the table.
    static const FunctionCall::FunctionEntry entries[] = {
        {"testcat", TestCat, 0},       {"echoName", EchoName, 0}, {"fails", Fails, 0},
        {"someRecord", SomeRecord, 0}, {nullptr, nullptr, 0},     {"afterTheEnd", EchoName, 0},
    };
    FunctionCall::RegisterFunctions(entries);
    // A null array is accepted as well.
    FunctionCall::RegisterFunctions(nullptr);
  }

  // The new node takes over the argument trees, so callers release them into this function and
  // delete only the node.
  static std::unique_ptr<FunctionCall> Call(const std::string& name,
                                            std::vector<ExprTree*> args = {}) {
    return std::unique_ptr<FunctionCall>(FunctionCall::MakeFunctionCall(name, args));
  }
  // The literals belong to nobody until they are passed on to a call.
  static std::vector<ExprTree*> Strings(std::initializer_list<const char*> texts) {
    std::vector<ExprTree*> out;
    for (const char* t : texts)
      out.push_back(literal_from_string(t, std::char_traits<char>::length(t)));
    return out;
  }
  static std::string Text(const ExprTree* tree) {
    JovalinUnParser writer;
    std::string out;
    writer.Unparse(out, tree);
    return out;
  }
  // Printing the value alone cannot tell a failed evaluation from one that worked and gave error,
  // as both read "error". The optional flag reports which it was.
  static std::string Evaluate(const ExprTree& tree, bool* ok = nullptr) {
    Value v;
    bool result = tree.ComputeStandalone(v);
    if (ok) *ok = result;
    std::string out;
    JovalinUnParser().UnparseValue(out, v);
    return out;
  }
};

TEST_F(FunctionCallTest, NamesAreLookedUpCaseBlindAndKeptAsWritten) {
  auto call = Call("ECHONAME");
  EXPECT_EQ(Evaluate(*call), "\"ECHONAME\"");
  EXPECT_EQ(Text(call.get()), "ECHONAME()");
  auto cat = Call("TestCat", Strings({"a", "b"}));
  EXPECT_EQ(Evaluate(*cat), "\"ab\"");
  EXPECT_EQ(Text(cat.get()), "TestCat(\"a\",\"b\")");
  EXPECT_EQ(FunctionCall::FunctionTable().count("AFTERTHEEND"), 0u);  // after the array's end
}

TEST_F(FunctionCallTest, UnknownNameMakesANodeThatEvaluatesToError) {
  auto call = Call("nosuchfunction", Strings({"1"}));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(Text(call.get()), "nosuchfunction(\"1\")");
  // Starts as false so that the check below proves a successful evaluation, even though its value
  // is error.
  bool ok = false;
  EXPECT_EQ(Evaluate(*call, &ok), "error");
  EXPECT_TRUE(ok);
  Value v;
  ExprTree* residual = nullptr;
  // Reduction of an unknown function ends in a value too: error, with no tree left over.
  EXPECT_TRUE(call->Reduce(v, residual));
  EXPECT_EQ(residual, nullptr);
  EXPECT_TRUE(v.IsErrorValue());
}

TEST_F(FunctionCallTest, AddingKeepsTheFirstEntryAndLateAdditionsAreNotSeenByOldNodes) {
  // The name is already taken, in another case, so the addition has no effect. The call below
  // still concatenates and gives "x"; the newer function would have given "testCat".
  FunctionCall::AddFunction("TESTCAT", EchoName);
  EXPECT_EQ(Evaluate(*Call("testCat", Strings({"x"}))), "\"x\"");

  // The function is looked up when the node is made, not when it is evaluated. This node was built
  // before the name existed and stays unbound, while the one built after the addition works.
  auto before = Call("lateComer");
  FunctionCall::AddFunction("LateComer", EchoName);
  auto after = Call("lateComer");
  EXPECT_EQ(Evaluate(*before), "error");
  EXPECT_EQ(Evaluate(*after), "\"lateComer\"");
}

TEST_F(FunctionCallTest, IdentityComparesNamesByteForByte) {
  auto lower = Call("testcat", Strings({"a", "b"}));
  struct Case {
    std::unique_ptr<FunctionCall> other;
    bool identical;
  };
  // TESTCAT would run the same function as testcat, yet the nodes differ because the written names
  // do. The other cases change the number of arguments, one argument or the function.
  Case cases[] = {
      {Call("testcat", Strings({"a", "b"})), true},   {Call("TESTCAT", Strings({"a", "b"})), false},
      {Call("testcat", Strings({"a"})), false},       {Call("testcat", Strings({"a", "c"})), false},
      {Call("echoName", Strings({"a", "b"})), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lower->IsIdentical(*c.other), c.identical) << Text(c.other.get());
  EXPECT_TRUE(lower->IsIdentical(*lower));
  std::unique_ptr<ExprTree> literal(literal_from_string("a", 1));
  EXPECT_FALSE(lower->IsIdentical(*literal));
}

TEST_F(FunctionCallTest, CloneScopeAndDecompose) {
  Jovalin scope;
  auto call = Call("testcat", Strings({"a", "b"}));
  call->SetScope(&scope);
  std::unique_ptr<ExprTree> copy(call->Clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsIdentical(*call));
  EXPECT_EQ(copy->ScopeRecord(), &scope);
  std::string name;
  // The null already in the vector shows that Decompose appends. The pointers it adds still belong
  // to the node, so they are not deleted here.
  std::vector<ExprTree*> args{nullptr};
  static_cast<FunctionCall*>(copy.get())->Decompose(name, args);
  EXPECT_EQ(name, "testcat");
  ASSERT_EQ(args.size(), 3u);  // appended to what was there
  EXPECT_EQ(args[0], nullptr);
  EXPECT_EQ(copy->NodeKind(), ExprTree::FunctionCallNode);
}

TEST_F(FunctionCallTest, FailingArgumentFailsTheCall) {
  std::vector<ExprTree*> args = Strings({"a"});
  // The inner call returns false, testcat passes that on, and the whole evaluation fails instead
  // of merely giving error.
  args.push_back(Call("fails").release());
  auto call = Call("testcat", args);
  bool ok = true;
  EXPECT_EQ(Evaluate(*call, &ok), "error");
  EXPECT_FALSE(ok);
}

TEST_F(FunctionCallTest, SignificantTreeHoldsTheArgumentsThatCouldBeEvaluated) {
  Value v;
  ExprTree* sig = nullptr;
  auto cat = Call("testcat", Strings({"a", "b"}));
  ASSERT_TRUE(cat->ComputeStandaloneWithSig(v, sig));
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->IsIdentical(*cat));
  delete sig;

  // The echo function ignores its arguments, so the call succeeds; the
  // significant tree leaves out the argument whose evaluation fails, and the
  // success is that of the last argument.
  std::vector<ExprTree*> args{Call("fails").release()};
  // The failing argument stands first and a good one last, which matters because the last argument
  // decides the outcome.
  for (ExprTree* s : Strings({"x"})) args.push_back(s);
  auto echo = Call("echoName", args);
  ASSERT_TRUE(echo->ComputeStandaloneWithSig(v, sig));
  EXPECT_EQ(Text(sig), "echoName(\"x\")");
  delete sig;

  std::vector<ExprTree*> lastFails = Strings({"x"});
  lastFails.push_back(Call("fails").release());
  auto echo2 = Call("echoName", lastFails);
  // A made-up pointer that is never followed; it shows that the failing call really resets the
  // output to null.
  sig = reinterpret_cast<ExprTree*>(1);
  EXPECT_FALSE(echo2->ComputeStandaloneWithSig(v, sig));
  EXPECT_EQ(sig, nullptr);
  std::string s;
  EXPECT_TRUE(v.IsStringValue(s));  // the value of the call itself stays
}

TEST_F(FunctionCallTest, ReduceToAValueOrFailOnARecordArgument) {
  auto cat = Call("testcat", Strings({"a", "b"}));
  Value v;
  ExprTree* residual = nullptr;
  ASSERT_TRUE(cat->Reduce(v, residual));
  EXPECT_EQ(residual, nullptr);
  std::string s;
  ASSERT_TRUE(v.IsStringValue(s));
  EXPECT_EQ(s, "ab");

  auto withRecord = Call("testcat", {Call("someRecord").release()});
  // Empties the last error so that the code found below must come from this reduction.
  RecordError(0, "");
  // The argument evaluates to a record, which cannot be written back as a literal, so the
  // reduction fails and leaves no tree.
  EXPECT_FALSE(withRecord->Reduce(v, residual));
  EXPECT_EQ(residual, nullptr);
  EXPECT_EQ(LastErrorCode, 255);
}

// An argument that stays a tree keeps the call as a residual tree, with the
// arguments that reduced standing as literals.
TEST_F(FunctionCallTest, ReduceKeepsTheCallWhenAnArgumentStaysATree) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> call(
      parser.ParseExprString("testcat(\"a\" , \"b\" + undefined, x)", true));
  ASSERT_NE(call, nullptr);
  // The record owns the call and serves as its scope. It has no x, so that reference cannot be
  // resolved and stays a tree, while the sum with undefined reduces to an undefined literal.
  Jovalin record;
  ASSERT_TRUE(record.InsertExpr("c", call.release()));
  Value v;
  ExprTree* residual = nullptr;
  ASSERT_TRUE(record.LookupExpr("c")->Reduce(v, residual));
  ASSERT_NE(residual, nullptr);
  std::unique_ptr<ExprTree> owned(residual);
  EXPECT_EQ(TreeStructure(residual), "(call testcat \"a\" undefined x)");
  ASSERT_EQ(residual->NodeKind(), ExprTree::FunctionCallNode);
  std::string name;
  std::vector<ExprTree*> args;
  // The arguments are borrowed from the residual tree, which remains their owner.
  static_cast<const FunctionCall*>(residual)->Decompose(name, args);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0]->NodeKind(), ExprTree::LiteralNode);
  EXPECT_EQ(args[2]->NodeKind(), ExprTree::AttrRefNode);
}

TEST_F(FunctionCallTest, UserLibrariesAreNotSupported) {
  // Clears the error first, so that the code and text below can only come from the refused load.
  RecordError(0, "");
  EXPECT_FALSE(FunctionCall::LoadUserLibrary("/usr/lib/libanything.so"));
  EXPECT_EQ(LastErrorCode, 296);
  EXPECT_EQ(LastErrorText, "Shared library support not available.");
}

TEST_F(FunctionCallTest, TraceNamesAnUnboundFunction) {
  // Static, so that the lambda can use it without a capture; a lambda with captures does not
  // convert to the plain function pointer the printer needs.
  static std::string line;
  ExprTree::SetDebugPrinter([](const char* text) { line = text; });
  auto call = Call("nosuchfunction");
  EvalContext ctx;
  ctx.traceOn = true;
  Value v;
  EXPECT_TRUE(call->Compute(ctx, v));
  // The printer is taken out before the check, so it does not stay installed for later tests.
  ExprTree::SetDebugPrinter(nullptr);
  EXPECT_EQ(line, "Jovalin debug: nosuchfunction() --> ERROR (function is not defined)\n");
}

}  // namespace
}  // namespace fnCall_test
}  // namespace jovalin
