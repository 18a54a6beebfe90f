// The extension functions, one table of "expression text -> printed value
// and last error text", evaluated inside a small record in strict and in
// lenient mode.
//
// The printed value is the new-syntax writer's text of the result; a leading
// "!" means that evaluation itself failed. The error column is what
// jovalin::LastErrorText holds afterwards: kUntouched for the paths that
// must leave it alone (it is set to that text before every case).
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"

namespace quarlo {
namespace jovalin_extension_functions_test {
namespace {

// Not the empty string, so a function that merely clears the error text is caught as well as one
// that writes to it.
const char* const kUntouched = "<untouched>";

// One row of the table. A row that names only two texts also asserts that the error text stays as
// it was, even where the printed value is "error": stringListSize(3) gives the error value in
// silence.
struct Case {
  const char* text;
  const char* printed;
  const char* error = kUntouched;
};

// Loop cannot be evaluated: a reference to it makes evaluation fail.
const char* const kRecord = R"([
  Loop = Loop + 1;
  N = 3;
  Args = { "a", "b c" }
])";

// Installed as the user map "m" for the userMap cases.
const char* const kUserMap =
    "* alice alice_u\n"
    "* bob b1,B2,b3\n"
    "* carol ,\n";

// Value and success are separate: "error" is an evaluation that worked and gave the error value,
// "!error" one that failed, as a reference to Loop does. Some rows fix an order of work:
// listToArgs(Loop, 3) complains of the 3 and not of Loop. Others fix number types:
// stringListAvg("1, 2") is the integer 3 / 2 = 1, "1.0, 2" gives 1.5, and the sum of two largest
// 64-bit integers becomes a real instead of wrapping. In userMap a third argument picks a name
// without regard to case (b2 finds B2), with the first name as the fallback.
const Case kCases[] = {
    // envV1ToV2 (texts of several variables: EnvironmentTexts below)
    {R"(envV1ToV2("A=x y"))", R"("A=x' 'y")"},
    {R"(envV1ToV2("B=it's"))", R"("B=it''''s")"},
    {R"(envV1ToV2(""))", R"("")"},
    {R"(envV1ToV2(undefined))", "undefined"},
    {"envV1ToV2()", "error",
     "Invalid number of arguments passed to envV1ToV2; one string argument expected."},
    {R"(ENVV1TOV2("A=1", "B=2"))", "error",
     "Invalid number of arguments passed to ENVV1TOV2; one string argument expected."},
    {"envV1ToV2(Loop)", "!error", "Unable to evaluate first argument.  Problem expression: Loop"},
    {"envV1ToV2(N)", "error",
     "Unable to evaluate first argument to string.  Problem expression: N"},
    {R"(envV1ToV2("A"))", "error",
     "Error when parsing argument to environment V1: ERROR: Missing '=' after environment "
     "variable 'A'.  Problem expression: \"A\""},

    // mergeEnvironment: later arguments override earlier ones
    {"mergeEnvironment()", R"("")"},
    {R"(mergeEnvironment("C=1", undefined, "C='x y'"))", R"("C=x' 'y")"},
    {R"(MergeEnvironment(undefined))", R"("")"},
    {R"(mergeEnvironment("A=1", 3))", "error",
     "Unable to evaluate argument 1.  Problem expression: 3"},
    {R"(mergeEnvironment("A=1", Loop, 3))", "!error",
     "Unable to evaluate argument 1.  Problem expression: Loop"},
    {R"(mergeEnvironment("A='1"))", "error",
     "Argument 0 cannot be parsed as environment string.  Problem expression: \"A='1\""},
    {R"(mergeEnvironment("A=1", "B"))", "error",
     "Argument 1 cannot be parsed as environment string.  Problem expression: \"B\""},

    // listToArgs: the version is read before the list
    {"listToArgs(Args)", R"("a b' 'c")"},
    {R"(listToArgs({ "a", "b" }, 1))", R"("a b")"},
    {R"(listToArgs({ }, 1))", R"("")"},
    {R"(listToArgs({ "a b" }, 1))", "error",
     "Error when parsing argument to arg V1: Cannot represent 'a b' in V1 arguments syntax.  "
     "Problem expression: { \"a b\" }"},
    {R"(listToArgs({ "a", 3 }))", "error",
     "Entry 1 did not evaluate to a string.  Problem expression: 3"},
    {R"(listToArgs({ "a", Loop }))", "!error",
     "Unable to evaluate list entry 1.  Problem expression: Loop"},
    {R"(listToArgs("a"))", "error",
     "Unable to evaluate first argument to list.  Problem expression: \"a\""},
    {"listToArgs(Loop)", "!error", "Unable to evaluate first argument.  Problem expression: Loop"},
    {"listToArgs(Loop, 3)", "error",
     "Valid values for version are 1 or 2.  Passed expression evaluates to 3.  Problem "
     "expression: 3"},
    {"listToArgs(Args, 2.0)", "error",
     "Unable to evaluate second argument to integer.  Problem expression: 2.000000000000000E+00"},
    {"listToArgs(Args, Loop)", "!error",
     "Unable to evaluate second argument.  Problem expression: Loop"},
    {"listToArgs()", "error",
     "Invalid number of arguments passed to listToArgs; one list argument expected."},
    {"listToArgs(Args, 1, 2)", "error",
     "Invalid number of arguments passed to listToArgs; one list argument expected."},

    // argsToList
    {R"(argsToList("a b  c", 1))", R"({ "a","b","c" })"},
    {R"(argsToList("a 'b c' ''"))", R"({ "a","b c","" })"},
    {R"(argsToList(""))", "{  }"},
    {R"(argsToList("a", 3))", "error",
     "Valid values for version are 1 or 2.  Passed expression evaluates to 3.  Problem "
     "expression: 3"},
    {R"(argsToList("a", -1))", "error",
     "Valid values for version are 1 or 2.  Passed expression evaluates to -1.  Problem "
     "expression: -1"},
    {R"(argsToList("a", "1"))", "error",
     "Unable to evaluate second argument to integer.  Problem expression: \"1\""},
    {R"(argsToList("a 'b", 2))", "error",
     "Error when parsing argument to arg V2: Unbalanced quote starting here: 'b  Problem "
     "expression: \"a 'b\""},
    {"argsToList(N)", "error",
     "Unable to evaluate first argument to string.  Problem expression: N"},
    {"argsToList(Loop)", "!error", "Unable to evaluate first argument.  Problem expression: Loop"},
    {"argsToList()", "error",
     "Invalid number of arguments passed to argsToList; one string argument expected."},

    // stringListSize
    {R"(stringListSize(""))", "0"},
    {R"(stringListSize("a, b,c"))", "3"},
    {R"(stringListSize("a;b c", ";"))", "2"},
    {"stringListSize(3)", "error"},
    {R"(stringListSize("a", 1))", "error"},
    {R"(stringListSize("a", ",", ","))", "error"},
    {"stringListSize(Loop)", "!error"},

    // stringListSum, Avg, Min, Max: integers when every entry looks like one
    {R"(stringListSum("1, 2, 3"))", "6"},
    {R"(stringListSum("1.5, 2"))", "3.500000000000000E+00"},
    {R"(stringListAvg("1, 2"))", "1"},
    {R"(stringListAvg("1.0, 2"))", "1.500000000000000E+00"},
    {R"(stringListSum(""))", "0.0"},
    {R"(stringListAvg(""))", "0.0"},
    {R"(stringListMax(""))", "undefined"},
    {R"(stringListMin(""))", "undefined"},
    {R"(stringListMax("2, 7.5"))", "7.500000000000000E+00"},
    {R"(stringListMin("2, 7.5"))", "2.000000000000000E+00"},
    {R"(stringListSum("1, x"))", "error"},
    {R"(stringListMin("1e300, 2e300"))", "1.000000000000000E+300"},
    {R"(stringListMax("-5, -3"))", "-3"},
    {R"(stringListMin("-5, -3"))", "-5"},
    {R"(stringListMax("nan, 3"))", "3.000000000000000E+00"},
    {R"(stringListMin("3, nan"))", "3.000000000000000E+00"},
    {R"(stringListSum("9223372036854775807, 9223372036854775807"))", "1.8446744073709552E+19"},
    {R"(STRINGLISTSUM("1;2", ";"))", "3"},
    {"stringListAvg(1)", "error"},
    {R"(stringListMax("1", Loop))", "!error"},
    {"stringListMin()", "error"},

    // stringListMember is exact under any spelling of its name
    {R"(stringListMember("B", "a, b"))", "false"},
    {R"(stringListIMember("B", "a, b"))", "true"},
    {R"(STRINGLISTMEMBER("B", "a, b"))", "false"},
    {R"(STRINGLISTIMEMBER("B", "a, b"))", "true"},
    {R"(stringListMember("b", "a;b", ";"))", "true"},
    {R"(stringListMember("a"))", "error"},
    {R"(stringListMember(1, "1"))", "error"},
    {R"(stringListMember("a", "a", 1))", "error"},
    {R"(stringListMember("a", Loop))", "!error"},

    // stringList_regexpMember
    {R"(stringList_regexpMember("(", ""))", "undefined"},
    {R"(stringList_regexpMember("^A", "abc, x", ", ", "i"))", "true"},
    {R"(stringList_regexpMember("^A", "abc, x"))", "false"},
    {R"(stringList_regexpMember("^b.c$", "a, bxc"))", "true"},
    {R"(stringList_regexpMember("(", "a"))", "error"},
    {R"(stringList_regexpMember("a"))", "error"},
    {R"(stringList_regexpMember("a", "a", ",", 1))", "error"},
    {R"(stringList_regexpMember("a", "a", ",", "i", 1))", "error"},
    {R"(stringList_regexpMember(Loop, "a"))", "!error"},

    // userHome never looks an account up
    {R"(userHome("alice"))", "error", "UserHome is not available on Windows."},
    {R"(userHome("alice", "/home/alice"))", "error", "UserHome is not available on Windows."},
    {"userHome()", "!error",
     "Invalid number of arguments passed to userHome; 0given, 1 required and 1 optional."},
    {"USERHOME(1, 2, 3)", "!error",
     "Invalid number of arguments passed to USERHOME; 3given, 1 required and 1 optional."},

    // userMap through the map "m"
    {R"(userMap("m", "alice"))", R"("alice_u")"},
    {R"(userMap("m", "bob"))", R"("b1,B2,b3")"},
    {R"(userMap("m", "bob", "b2"))", R"("B2")"},
    {R"(userMap("m", "bob", "zz"))", R"("b1")"},
    {R"(userMap("m", "bob", 3, "d"))", R"("b1")"},
    {R"(userMap("m", "carol", "x"))", "undefined"},
    {R"(userMap("m", "carol", "x", "d"))", R"("d")"},
    {R"(userMap("m", "dave"))", "undefined"},
    {R"(userMap("m", "dave", "x", 7))", "7"},
    {R"(userMap("nomap", "alice"))", "undefined"},
    {R"(userMap(3, "alice"))", "undefined"},
    {R"(userMap(3, "alice", "x", "d"))", R"("d")"},
    {R"(userMap(error, "alice"))", "error"},
    {R"(userMap("m", error, "x", "d"))", "error"},
    {R"(userMap("m"))", "error"},
    {R"(userMap("m", "alice", "x", "d", "e"))", "error"},
    {R"(userMap("m", Loop))", "!error"},
    {R"(userMap("m", "alice", "x", Loop))", "!error"},

    // splitusername, splitslotname
    {R"(splitusername("alice"))", R"({ "alice","" })"},
    {R"(splitslotname("alice"))", R"({ "","alice" })"},
    {R"(splitusername("a@b@c"))", R"({ "a","b@c" })"},
    {R"(SPLITSLOTNAME("slot1@host"))", R"({ "slot1","host" })"},
    {R"(splitusername("@"))", R"({ "","" })"},
    {"splitusername(1)", "error"},
    {"splitslotname()", "error"},
    {"splitusername(Loop)", "!error"},

    // split: an empty field only between two equal separators that are not blanks
    {R"(split("a, b"))", R"({ "a","b" })"},
    {R"(split("a ,b"))", R"({ "a","b" })"},
    {R"(split("a,,b"))", R"({ "a","","b" })"},
    {R"(split("a, ,b"))", R"({ "a","","b" })"},
    {R"(split(",a"))", R"({ "a" })"},
    {R"(split(",,a"))", R"({ "","a" })"},
    {R"(split("a,"))", R"({ "a" })"},
    {R"(split("a,;b", ",;"))", R"({ "a","b" })"},
    {R"(split("a;;b,,c", ";,"))", R"({ "a","","b","","c" })"},
    {R"(split("a	b"))", R"({ "a","b" })"},
    {R"(split("a b", ""))", R"({ "a b" })"},
    {R"(split(""))", "{  }"},
    {R"(split("", ""))", "{  }"},
    {"split(1)", "error"},
    {R"(split("a", 1))", "error"},
    {"split()", "error"},
    {R"(split(Loop, 1))", "!error"},
};

// The written form shows the type too: a string has quotes, 3 is an integer and
// 3.000000000000000E+00 a real, so comparing texts tells them apart.
std::string Printed(const jovalin::Value& value) {
  std::string text;
  jovalin::JovalinUnParser().UnparseValue(text, value);
  return text;
}

// Rows run against one record and one user map, both built anew for each test, while the function
// table and the evaluation mode belong to the whole process.
class ExtensionFunctionCases : public ::testing::Test {
 protected:
  void SetUp() override {
    register_jovalin_extension_functions();
    ASSERT_EQ(install_user_map_text("m", kUserMap), 0);
    jovalin::JovalinParser parser;
    record.reset(parser.ParseRecordString(kRecord, true));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so RunAll can use the record
    // without a check of its own.
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override {
    prune_user_maps(nullptr);
    jovalin::Jovalin::SetLenientSemantics(false);
  }

  // Runs every row in the given mode against the same expectations: none of these results or error
  // texts may depend on lenient evaluation. A wrong value is noted and the loop goes on, but a row
  // that does not parse ends it.
  void RunAll(bool lenient) {
    jovalin::Jovalin::SetLenientSemantics(lenient);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.text);
      jovalin::JovalinParser parser;
      std::unique_ptr<jovalin::ExprTree> tree(parser.ParseExprString(c.text, true));
      ASSERT_NE(tree, nullptr);
      // Set after parsing and right before evaluating, so that what is compared below comes from
      // this row's evaluation and not from its parse or from the row before.
      jovalin::LastErrorText = kUntouched;
      jovalin::Value value;
      const bool ok = record->ComputeExpr(tree.get(), value);
      EXPECT_EQ((ok ? "" : "!") + Printed(value), c.printed);
      EXPECT_EQ(jovalin::LastErrorText, c.error);
    }
  }

  std::unique_ptr<jovalin::Jovalin> record;
};

TEST_F(ExtensionFunctionCases, Strict) { RunAll(false); }

TEST_F(ExtensionFunctionCases, Lenient) { RunAll(true); }

// The letters i, m, s and x stand for the bits 1, 2, 4 and 8 in either case, so "imsx" gives 1 + 2
// + 4 + 8 = 15. The bits are combined, not summed up: "ii" stays 1. Other characters are passed
// over without an error, which leaves "q-z! i" with 1.
TEST(RegexOptionsFromLetters, EachLetterAddsItsBit) {
  const struct {
    const char* letters;
    int options;
  } cases[] = {
      {"", 0},  {"i", 1}, {"I", 1},     {"m", 2},  {"M", 2},      {"s", 4},     {"S", 4},
      {"x", 8}, {"X", 8}, {"imsx", 15}, {"ii", 1}, {"q-z! i", 1}, {"XSMI", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    EXPECT_EQ(regex_options_from_letters(c.letters), c.options);
  }
}

// Evaluates text in an empty record; the printed value, "!" first when
// evaluation failed.
std::string Evaluate(const std::string& text) {
  jovalin::JovalinParser parser;
  std::unique_ptr<jovalin::ExprTree> tree(parser.ParseExprString(text, true));
  if (!tree) return "<no parse>";
  jovalin::Jovalin record;
  jovalin::Value value;
  const bool ok = record.ComputeExpr(tree.get(), value);
  return (ok ? "" : "!") + Printed(value);
}

// A peer's argument of 64 KiB named in an error text: the text keeps a few
// hundred bytes of it, for each error path that names its argument.
TEST(ExtensionFunctionErrors, AnErrorTextKeepsAFewHundredBytesOfTheArgument) {
  register_jovalin_extension_functions();
  // Starts with 3 bytes and grows by 3 until it holds at least 65536: 21845 rounds give 65538
  // bytes, and the closing brace then completes the list.
  std::string big = "{ 1";
  while (big.size() < 64 * 1024) big += ", 1";
  big += " }";
  // The list stands where a string or an integer is expected, so each call gives the error value
  // and names the whole list as the problem. For listToArgs it takes the place of the version,
  // since as first argument a list would be accepted and only an entry of it named.
  const std::string calls[] = {"envV1ToV2(" + big + ")", "listToArgs({ \"a\" }, " + big + ")",
                               "argsToList(" + big + ")", "mergeEnvironment(" + big + ")"};
  for (const std::string& call : calls) {
    SCOPED_TRACE(call.substr(0, 20));
    jovalin::LastErrorText.clear();
    EXPECT_EQ(Evaluate(call), "error");
    const std::string& text = jovalin::LastErrorText;
    const std::size_t at = text.find("Problem expression: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Counted from the label to the end, so the function's own message before it does not matter:
    // 20 bytes for "Problem expression: ", the permitted part of the argument, and 3 for the dots.
    EXPECT_LE(text.size() - at, 20 + jovalin::kErrorTextExpressionBytes + 3) << text;
    // The dots show that the text was cut; a text that held no argument at all would also have met
    // the limit above.
    EXPECT_EQ(text.substr(text.size() - 3), "...");
  }
}

// The list literal of items, and the printed form the functions give back.
std::string ListLiteral(const std::vector<std::string>& items, const char* separator) {
  // The writer itself quotes and escapes the items, so tabs, double quotes and backslashes come
  // out as the language writes them. Without items the two halves join with two blanks between the
  // braces, just as an empty list is printed.
  std::string text = "{ ";
  for (size_t i = 0; i < items.size(); ++i) {
    // Callers pass ", " for a text to be parsed and "," for one to compare with the writer's
    // output, which puts no blank after the comma.
    if (i > 0) text += separator;
    std::string quoted;
    jovalin::Value value;
    value.AssignString(items[i]);
    jovalin::JovalinUnParser().UnparseValue(quoted, value);
    text += quoted;
  }
  return text + " }";
}

// Turning a list into an argument string and back must give the same list. For { "a b", "c" } the
// V2 string is a' 'b c: the quoted blank belongs to the item and the bare one separates.
TEST(ArgumentListRoundTrip, ListsSurviveBothForms) {
  register_jovalin_extension_functions();
  // The empty list, a list of one empty string and a list of two must stay distinct, so an empty
  // item has to leave a trace in the string, as '' does.
  const std::vector<std::vector<std::string>> v2_lists = {
      {},
      {"plain"},
      {"a b", "c"},
      {""},
      {"", ""},
      {"it's"},
      {"''", "'"},
      {"tab\there", "new\nline", "cr\rx"},
      {"\"double\"", "back\\slash", "x'y z"},
  };
  for (const auto& items : v2_lists) {
    const std::string list = ListLiteral(items, ", ");
    SCOPED_TRACE(list);
    EXPECT_EQ(Evaluate("argsToList(listToArgs(" + list + "))"), ListLiteral(items, ","));
    EXPECT_EQ(Evaluate("argsToList(listToArgs(" + list + ", 2), 2)"), ListLiteral(items, ","));
  }
  // V1 holds arguments without white space; quotes are ordinary characters.
  const std::vector<std::vector<std::string>> v1_lists = {
      {"a"},
      {"a", "b", "c"},
      {"it's", "\"q\"", "a'b"},
      {"-x=1", "--y"},
  };
  for (const auto& items : v1_lists) {
    const std::string list = ListLiteral(items, ", ");
    SCOPED_TRACE(list);
    // Both calls name version 1. Read as V2, the third list's string it's "q" a'b would have its
    // two single quotes taken as a pair around s "q" a, and three items would come back as one.
    EXPECT_EQ(Evaluate("argsToList(listToArgs(" + list + ", 1), 1)"), ListLiteral(items, ","));
  }
}

// The entries of a printed V2 text as written (quotes and all), sorted: an
// environment's entries come out in its table's order, which differs from
// one process to the next. A value that is no string stays whole.
std::vector<std::string> EntriesOf(const std::string& printed) {
  // A text such as error, undefined or <no parse> thus compares as a single entry and cannot be
  // mistaken for an environment.
  if (printed.size() < 2 || printed.front() != '"' || printed.back() != '"') return {printed};
  // One entry exists from the start so that back() below is valid; an empty environment gives a
  // single empty entry.
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (size_t i = 1; i + 1 < printed.size(); ++i) {
    const char c = printed[i];
    if (c == '\'') quoted = !quoted;  // a doubled quote toggles twice
    // A blank ends an entry only outside single quotes: A=x' 'y B=1 gives A=x' 'y and B=1.
    if (c == ' ' && !quoted) {
      entries.emplace_back();
    } else {
      // Quotes are kept, so the comparison covers the way a value was quoted as well as the value.
      entries.back() += c;
    }
  }
  // Sorting removes only the order; a repeated entry stays, so a variable printed twice does not
  // pass for one.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Variables merge by name, with the later argument winning and undefined skipped: "A=1 B=2",
// undefined and "B=3 C='x y'" leave A as 1, B as 3 and C as x y. A single quote in a value comes
// out as four: two that open and close a quoted part around a doubled one, so it's is written
// it''''s. An empty value, B='' or EMPTY=, is still a variable and is written with nothing after
// the equals sign.
TEST(EnvironmentTexts, ConvertAndMergeWithOverrides) {
  register_jovalin_extension_functions();
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {R"(envV1ToV2("A=1|B=2"))", R"("A=1 B=2")"},
      {R"(envV1ToV2("A=x y|B=it's"))", R"("A=x' 'y B=it''''s")"},
      {R"(mergeEnvironment("A=1 B=2", undefined, "B=3 C='x y'"))", R"("A=1 B=3 C=x' 'y")"},
      {R"(mergeEnvironment(envV1ToV2("A=1|B=x y"), "B=2"))", R"("A=1 B=2")"},
      {R"(mergeEnvironment("B=2", envV1ToV2("A=1|B=x y")))", R"("A=1 B=x' 'y")"},
      {R"(mergeEnvironment("A=1 B=2", "A=3", "B='' C=4"))", R"("A=3 B= C=4")"},
      {R"(mergeEnvironment("A='a''b'", "D=x"))", R"("A=a''''b D=x")"},
      {R"(envV1ToV2("EMPTY="))", R"("EMPTY=")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EntriesOf(Evaluate(c.text)), EntriesOf(c.printed));
  }
}

}  // namespace
}  // namespace jovalin_extension_functions_test
}  // namespace quarlo
