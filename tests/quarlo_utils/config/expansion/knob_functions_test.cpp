/*
 * Runs the $ functions of the settings language through two evaluators and compares their results
 * side by side. One ends the process with exit code 4 on an error; the other hands back a message.
 * The fixture fills a table with small knobs, and its helpers send a text through either engine,
 * or cut out a single reference and return only its error message. Both evaluators share one table
 * of failing inputs, which is read once for messages and once for process exits.
 */
#include "quarlo_utils/config/expansion/knob_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/death_text.h"

namespace quarlo {
namespace knob_functions_test {
namespace {

class KnobFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_knob_table(table, KNOB_TABLE_KEEP_META);
    // Deletes the stack and clears the pointer together, since later calls receive this table and
    // would otherwise see a dangling pointer.
    delete table.error_stack;
    table.error_stack = nullptr;
    put("S", "abcdef");
    put("L", "x, y");
    put("I", "1");
    put("N", "42");
    put("P", "/usr/local/lib/libx.so.1");
    put("REL", "./a.txt");
    put("QUOTED", "\"C:\\dir\\f.txt\"");
    put("EMPTYLIST", "");
    put("STR", "\"quoted\"");
    // REF and SIX hold references of their own, so functions that read them must expand the value
    // before using it.
    put("REF", "$(N) +");
    put("SIX", "$INT(2*3)");
    // Three environment states: set, set but empty, and absent. The explicit unset keeps a
    // variable inherited from the calling shell from changing the results.
    setenv("QUARLO_TEST_SET", "v", 1);
    setenv("QUARLO_TEST_EMPTY", "", 1);
    unsetenv("QUARLO_TEST_UNSET");
    // The base that $Ff puts before a relative path such as ./a.txt.
    context.directory = "C:\\work";
  }
  void put(const char* name, const char* value) {
    insert_knob(name, value, table, source, context, false);
  }
  // Through the engine whose errors end the process.
  std::string fatal(const std::string& text) {
    // The result is an allocated buffer that the caller must release with free, so it is copied
    // into the string first.
    char* expanded = expand_knob_text(text.c_str(), table, context);
    std::string result = expanded;
    free(expanded);
    return result;
  }
  // Through the engine that evaluates references as text.
  std::string in_text(const std::string& text) {
    // A copy, because this engine rewrites its argument in place.
    std::string value = text;
    expand_knob_string(value, 0, table, context);
    return value;
  }
  // The text evaluator on the first reference of text: its error message,
  // or "" when it succeeded.
  std::string text_error(const std::string& text) {
    // Offsets into the whole text; the evaluator is given only the reference, so they are shifted
    // below. A reference that starts at 1, with its body at 6 and its end at 8, becomes 0, 5 and
    // 7.
    KnobReferencePositions at;
    NoDollarBody filter;
    const int kind = next_knob_reference(KnobReferenceRule::ordinary, &filter, text, 0, at);
    EXPECT_NE(kind, 0) << text;
    std::string reference = text.substr(at.start, at.end - at.start);
    KnobReferencePositions local = at;
    local.start = 0;
    local.body -= at.start;
    // Zero means that the reference has no default part and must stay zero; subtracting the start
    // from it would make a false offset.
    local.default_start = at.default_start ? at.default_start - at.start : 0;
    local.end -= at.start;
    std::string errmsg;
    const int length = evaluate_knob_function_text(kind, reference, local, table, context, errmsg);
    // Only a negative length means failure; an empty result has length 0 and is a success.
    return length < 0 ? errmsg : "";
  }

  // A new fixture is built for each test, so knobs added in one test are not seen by the next.
  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
};

// With a single number, $SUBSTR differs between the evaluators: for abcdef, 2 is a start for the
// fatal one, giving cdef, and a length for the text one, giving ab. With -2 they give the last two
// characters and all but the last two. With two numbers they agree: start 1 and length -2 stops
// two characters before the end, giving bcd, and a start of -10 is raised to the beginning.
TEST_F(KnobFunctionsTest, EveryFunctionInBothEvaluators) {
  // Other differences come from empty or missing values. The text evaluator uses the default for a
  // variable that is set but empty, where the fatal one keeps the empty value. For the unknown
  // knob NOPE it takes the name itself as text, so a length of 1 gives N, while the fatal one
  // yields nothing.
  const struct {
    // In the $F cases the letters pick and shape parts of the path: p, n and x select directory,
    // name and extension, and each further d keeps one more parent directory. The b trims the
    // separator or the dot, q adds quotes, a makes them single, and u and w choose the slash
    // direction. In $INT cases a space after the comma belongs to the format, so it appears in the
    // output.
    const char* text;
    const char* fatal;    // by the fatal-error evaluator
    const char* in_text;  // by the text evaluator
  } cases[] = {
      {"$ENV(QUARLO_TEST_UNSET)", "UNDEFINED", "UNDEFINED"},
      {"$ENV(QUARLO_TEST_UNSET:x)", "x", "x"},
      {"$ENV(QUARLO_TEST_SET:x)", "v", "v"},
      {"[$ENV(QUARLO_TEST_EMPTY)]", "[]", "[]"},
      {"[$ENV(QUARLO_TEST_EMPTY:d)]", "[]", "[d]"},
      {"$CHOICE(1, a, b, c)", "b", "b"},
      {"$CHOICE(0, L)", "x", "x"},
      {"$CHOICE(1,L)", "y", "y"},
      {"$CHOICE(I, a, b)", "b", "b"},
      {"[$CHOICE(1, a, , c)]", "[]", "[]"},
      {"$SUBSTR(S, 2)", "cdef", "ab"},
      {"$SUBSTR(S, -2)", "ef", "abcd"},
      {"$SUBSTR(S, 1, 2)", "bc", "bc"},
      {"$SUBSTR(S, 1, -2)", "bcd", "bcd"},
      {"$SUBSTR(S, -10, 2)", "ab", "ab"},
      {"[$SUBSTR(S, 9)]", "[]", "[abcdef]"},
      {"[$SUBSTR(S, 1, -9)]", "[]", "[]"},
      {"[$SUBSTR(NOPE, 1)]", "[]", "[N]"},
      {"$INT(2+3)", "5", "5"},
      {"$INT(N)", "42", "42"},
      {"$INT(SIX)", "6", "6"},
      {"$INT(7,%04d)", "0007", "0007"},
      {"$INT(7, %04d)", " 0007", " 0007"},
      {"$INT(-7,%x)", "fffffffffffffff9", "fffffffffffffff9"},
      {"$INT(7,%%%ld%%)", "%7%", "%7%"},
      {"$INT(9223372036854775807)", "9223372036854775807", "9223372036854775807"},
      {"$REAL(2,%.0f)", "2.0", "2.0"},
      {"$REAL(2)", "2", "2"},
      {"$REAL(1.0/4,%.2Lf)", "0.25", "0.25"},
      {"$STRING(STR)", "quoted", "quoted"},
      {"$STRING(abc)", "abc", "abc"},
      {"$STRING(word,[%s])", "[word]", "[word]"},
      {"$STRING(word,%S)", "word", "word"},
      {"$EVAL(1 + 2)", "3", "3"},
      {"$EVAL(\"text\")", "text", "text"},
      {"$EVAL(size('ab'))", ")", "size('ab')"},
      {"[$EVAL(1 +)]", "[]", "[1 +]"},
      {"$EVAL(REF)", "42 +", "42 +"},
      {"$EVAL(2 < 3)", "true", "true"},
      {"$BASENAME(P)", "libx.so.1", "libx.so.1"},
      {"$DIRNAME(P)", "/usr/local/lib/", "/usr/local/lib/"},
      {"$Fpb(P)", "/usr/local/lib", "/usr/local/lib"},
      {"$Fn(P)", "libx.so", "libx.so"},
      {"$Fx(P)", ".1", ".1"},
      {"$Fxb(P)", "1", "1"},
      {"$Fd(P)", "lib/", "lib/"},
      {"$Fdd(P)", "local/lib/", "local/lib/"},
      {"$Fdb(P)", "lib", "lib"},
      {"$Fdn(P)", "lib/libx.so", "lib/libx.so"},
      {"$Fddddddd(P)", "/usr/local/lib/", "/usr/local/lib/"},
      {"$Fq(P)", "\"/usr/local/lib/libx.so.1\"", "\"/usr/local/lib/libx.so.1\""},
      {"$Fqan(P)", "'libx.so'", "'libx.so'"},
      {"$Fw(P)", "\\usr\\local\\lib\\libx.so.1", "\\usr\\local\\lib\\libx.so.1"},
      {"$Fpn(P)", "/usr/local/lib/libx.so", "/usr/local/lib/libx.so"},
      {"$Fpx(P)", "/usr/local/lib/libx.so.1", "/usr/local/lib/libx.so.1"},
      {"$Fnu(QUOTED)", "f", "f"},
      {"$Fpu(QUOTED)", "C:/dir/", "C:/dir/"},
      {"$Ff(REL)", "C:\\work/a.txt", "C:\\work/a.txt"},
      {"$Ffw(REL)", "C:\\work\\a.txt", "C:\\work\\a.txt"},
      {"$Ff(P)", "/usr/local/lib/libx.so.1", "/usr/local/lib/libx.so.1"},
      {"[$Fdp(a.txt)]", "[]", "[]"},
      {"$Fn(dir/b.c)", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatal(c.text), c.fatal) << c.text;
    EXPECT_EQ(in_text(c.text), c.in_text) << c.text;
  }
  // The fatal evaluator prints at most 55 characters of a number.
  EXPECT_EQ(fatal("[$INT(7,%-4096d)]"), "[7" + std::string(54, ' ') + "]");
  // The width pads 7 to 4096 characters, which leaves 4095 spaces; this evaluator keeps them all.
  EXPECT_EQ(in_text("[$INT(7,%-4096d)]"), "[7" + std::string(4095, ' ') + "]");
}

// Draws repeatedly and checks two things: no value falls outside the allowed set, and each allowed
// value turns up.
TEST_F(KnobFunctionsTest, RandomFunctionsStayInTheirSets) {
  const struct {
    const char* text;
    std::set<std::string> allowed;
    // With five equally likely values, the chance that 1000 draws miss a given one is 0.8 to the
    // power 1000, about 1 in 10 to the 97, so a failure is not bad luck.
    bool all_seen;  // 1000 draws meet every member
  } cases[] = {
      {"$RANDOM_CHOICE(a, b, c)", {"a", "b", "c"}, true},
      {"$RANDOM_CHOICE(L)", {"x", "y"}, true},
      {"$RANDOM_INTEGER(1, 10, 3)", {"1", "4", "7", "10"}, true},
      {"$RANDOM_INTEGER(1, 5)", {"1", "2", "3", "4", "5"}, true},
      {"$RANDOM_INTEGER(4, 4)", {"4"}, true},
  };
  for (const auto& c : cases) {
    // Kept apart for each evaluator, so that one cannot hide a value the other never produces.
    std::set<std::string> seen_fatal;
    std::set<std::string> seen_text;
    for (int i = 0; i < 1000; ++i) {
      seen_fatal.insert(fatal(c.text));
      seen_text.insert(in_text(c.text));
    }
    for (const std::set<std::string>* seen : {&seen_fatal, &seen_text}) {
      for (const std::string& value : *seen) {
        EXPECT_TRUE(c.allowed.count(value)) << c.text << ": " << value;
      }
      if (c.all_seen) {
        // Membership was checked above, so equal sizes mean that the two sets are the same.
        EXPECT_EQ(seen->size(), c.allowed.size()) << c.text;
      }
    }
  }
  // The widest range neither divides by zero nor overflows.
  for (int i = 0; i < 100; ++i) {
    // This range has 4294967296 values, a count that becomes 0 in 32 bits and would then be a zero
    // divisor.
    for (const std::string& value : {fatal("$RANDOM_INTEGER(-2147483648, 2147483647)"),
                                     in_text("$RANDOM_INTEGER(-2147483648, 2147483647)")}) {
      // Parsed wider than int so that a result outside the range reaches the comparisons below.
      const long long n = std::stoll(value);
      EXPECT_GE(n, -2147483648LL);
      EXPECT_LE(n, 2147483647LL);
    }
  }
  // The text evaluator reads a comma-free body as a knob or a list text.
  EXPECT_EQ(in_text("$RANDOM_CHOICE(only)"), "only");
}

// Each error, with the text evaluator's message and the fatal one's.
struct FunctionError {
  const char* text;
  // Null where the text evaluator's message is not checked.
  const char* text_message;
  // The bare message; the death test adds the ERROR prefix and the quotes.
  const char* fatal_message;
};

// Read by both error tests, so one new entry extends both. The format entries mark the limits:
// exactly one conversion, of a kind that suits the function, with no star width, and a width of
// 4097 is refused where 4096 is accepted above. For $CHOICE, indexes count from 0, so 3 is out of
// range for a list of three.
const FunctionError kFunctionErrors[] = {
    {"$RANDOM_CHOICE()", "$RANDOM_CHOICE() error: no list",
     "$RANDOM_CHOICE() macro in config file empty!"},
    {"$RANDOM_CHOICE(NOLIST)", nullptr, "$RANDOM_CHOICE() config macro: no list!"},
    {"$RANDOM_CHOICE(EMPTYLIST)", nullptr, "$RANDOM_CHOICE() macro in config file empty!"},
    {"$RANDOM_INTEGER(x, 5)", "$RANDOM_INTEGER() error: invalid min",
     "$RANDOM_INTEGER() config macro: invalid min!"},
    {"$RANDOM_INTEGER(1)", "$RANDOM_INTEGER() error: invalid max",
     "$RANDOM_INTEGER() config macro: invalid max!"},
    {"$RANDOM_INTEGER(1, 5, 0)", "$RANDOM_INTEGER() error: invalid step",
     "$RANDOM_INTEGER() config macro: invalid step!"},
    {"$RANDOM_INTEGER(1, 5, s)", "$RANDOM_INTEGER() error: invalid step",
     "$RANDOM_INTEGER() config macro: invalid step!"},
    {"$RANDOM_INTEGER(5, 1)", "$RANDOM_INTEGER() error: min > max",
     "$RANDOM_INTEGER() config macro: min > max!"},
    {"$CHOICE()", "$CHOICE() error: '' is invalid index", "$CHOICE() config macro: no index!"},
    {"$CHOICE(x, a)", "$CHOICE() error: 'x' is invalid index",
     "$CHOICE() macro: x is invalid index!"},
    {"$CHOICE(2147483647, a)", "$CHOICE() error: '2147483647' is invalid index",
     "$CHOICE() macro: 2147483647 is invalid index!"},
    {"$CHOICE(1)", "$CHOICE() error: no list", "$CHOICE() config macro: no list!"},
    {"$CHOICE(1, )", "$CHOICE() error: no list", "$CHOICE() macro: no list named !"},
    {"$CHOICE(0, NOLIST)", "$CHOICE() error: no list named NOLIST",
     "$CHOICE() macro: no list named NOLIST!"},
    {"$CHOICE(3, a, b, c)", "$CHOICE() error: index 3 is out of range",
     "$CHOICE() config macro: index 3 is out of range!"},
    {"$SUBSTR(S)", nullptr, "$SUBSTR() macro: no length specified!"},
    {"$SUBSTR(S, x)", "$SUBSTR() error: x is invalid length",
     "$SUBSTR() macro: x is invalid start index!"},
    {"$SUBSTR(S, y, 1)", "$SUBSTR() error: y is invalid start",
     "$SUBSTR() macro: y is invalid start index!"},
    {"$SUBSTR(S, 1, z)", "$SUBSTR() error: z is invalid length",
     "$SUBSTR() macro: z is invalid length !"},
    {"$SUBSTR(S, 2147483647)", "$SUBSTR() error: 2147483647 is invalid length",
     "$SUBSTR() macro: 2147483647 is invalid start index!"},
    {"$INT(abc)", "$INT() error: abc does not evaluate to an integer",
     "$INT() macro: abc does not evaluate to an integer!"},
    {"$INT(7,%s)", "$INT() error: '%s' is not a valid format specifier",
     "$INT() macro: '%s' is not a valid format specifier!"},
    {"$INT(7,%n)", "$INT() error: '%n' is not a valid format specifier",
     "$INT() macro: '%n' is not a valid format specifier!"},
    {"$INT(7,%d%s)", "$INT() error: '%d%s' is not a valid format specifier",
     "$INT() macro: '%d%s' is not a valid format specifier!"},
    {"$INT(7,%d%d)", "$INT() error: '%d%d' is not a valid format specifier",
     "$INT() macro: '%d%d' is not a valid format specifier!"},
    {"$INT(7,%f)", "$INT() error: '%f' is not a valid format specifier",
     "$INT() macro: '%f' is not a valid format specifier!"},
    {"$INT(7,%*d)", "$INT() error: '%*d' is not a valid format specifier",
     "$INT() macro: '%*d' is not a valid format specifier!"},
    {"$INT(7,%4097d)", "$INT() error: '%4097d' is not a valid format specifier",
     "$INT() macro: '%4097d' is not a valid format specifier!"},
    {"$STRING(x,%.99999999999s)",
     "$STRING() error: '%.99999999999s' is not a valid format specifier",
     "$STRING macro: '%.99999999999s' is not a valid format specifier!"},
    {"$INT(7,none)", "$INT() error: 'none' is not a valid format specifier",
     "$INT() macro: 'none' is not a valid format specifier!"},
    {"$REAL(x)", "$REAL() error: x does not evaluate to a real",
     "$REAL() macro: x does not evaluate to an real!"},
    {"$REAL(2,%d)", "$REAL() error: '%d' is not a valid format specifier",
     "$REAL() macro: '%d' is not a valid format specifier!"},
    {"$REAL(2,%v)", "$REAL() error: '%v' is not a valid format specifier",
     "$REAL() macro: '%v' is not a valid format specifier!"},
    {"$STRING(x,%d)", "$STRING() error: '%d' is not a valid format specifier",
     "$STRING macro: '%d' is not a valid format specifier!"},
    {"$STRING(x,%s%s)", "$STRING() error: '%s%s' is not a valid format specifier",
     "$STRING macro: '%s%s' is not a valid format specifier!"},
};

TEST_F(KnobFunctionsTest, TheTextEvaluatorReportsErrorsAsText) {
  for (const FunctionError& e : kFunctionErrors) {
    if (e.text_message) {
      EXPECT_EQ(text_error(e.text), e.text_message) << e.text;
    }
  }
  // An error inside a value that a function expands fails the reference,
  // and never ends the process: the skipping engine reports it too.
  put("BAD", "$INT(x)/y");
  // BAD is expanded before its path is taken, so the message is that of the inner $INT and not one
  // about $Fp.
  EXPECT_EQ(text_error("$Fp(BAD)"), "$INT() error: x does not evaluate to an integer");
  std::string value = "$DIRNAME(BAD)";
  std::string skip_error;
  // Keeps what the engine prints to stderr out of the test output. The capture has to be closed by
  // the matching call below before another one can begin.
  testing::internal::CaptureStderr();
  EXPECT_EQ(expand_knob_string_skipping(value, KnobNameSet{}, table, context, skip_error), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(skip_error, "$INT() error: x does not evaluate to an integer");

  // A value that reaches itself through a function is a cycle.
  put("LOOP", "/a/$DIRNAME(LOOP)");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the rest of the message holds text that depends on how far the expansion got.
  EXPECT_EQ(
      text_error("$DIRNAME(LOOP)").rfind("iteration limit exceeded while macro expanding: ", 0),
      0u);

  // Built by hand to pair a reference with a kind that no function has. In $Q(x) the body begins
  // at 3 and the end is 5, one past the closing parenthesis. The message takes the name from the
  // text and the number from the kind.
  std::string reference = "$Q(x)";
  KnobReferencePositions at{0, 3, 0, 5, 0};
  std::string errmsg;
  EXPECT_EQ(evaluate_knob_function_text(13, reference, at, table, context, errmsg), -1);
  EXPECT_EQ(errmsg, "$Q() error: unknown macro function 13");
}

// One case per error, so that the time limit grows with the table: each
// death forks the whole test process.
class KnobFunctionErrorDeathTest : public KnobFunctionsTest,
                                   public ::testing::WithParamInterface<FunctionError> {};

// The expansion runs in a child process, which must exit with code 4 and print the message to
// stderr. The message is quoted because characters such as $, ( and * have a meaning in the
// pattern it is matched against.
TEST_P(KnobFunctionErrorDeathTest, TheFatalEvaluatorEndsTheProcess) {
  const FunctionError& e = GetParam();
  EXPECT_EXIT(fatal(e.text), ::testing::ExitedWithCode(4),
              "ERROR \"" + quarlo_test::regex_quoted(e.fatal_message) + "\"")
      << e.text;
}

// Makes one test from each entry of the error table.
INSTANTIATE_TEST_SUITE_P(Errors, KnobFunctionErrorDeathTest, ::testing::ValuesIn(kFunctionErrors));

using KnobFunctionsDeathTest = KnobFunctionsTest;

// Two failures outside the error table: one needs an additional knob, the other a direct call with
// an unknown kind.
TEST_F(KnobFunctionsDeathTest, EndlessAndUnknownFunctionsEndTheProcess) {
  put("LOOP", "/a/$DIRNAME(LOOP)");
  // Matches only the start of the message, since the text after it grows with each round of
  // expansion. The dollar sign is escaped because the pattern is a regular expression.
  EXPECT_EXIT(fatal("$DIRNAME(LOOP)"), ::testing::ExitedWithCode(4),
              "ERROR \"iteration limit exceeded while macro expanding: /a/\\$DIRNAME");
  // A writable array, because the evaluator takes the body as a modifiable string and not as a
  // literal.
  char body[] = "x";
  bool owned = false;
  EXPECT_EXIT(evaluate_knob_function("Q(x", 13, body, owned, table, context),
              ::testing::ExitedWithCode(4), "ERROR \"Unknown special config macro 13!\"");
}

}  // namespace
}  // namespace knob_functions_test
}  // namespace quarlo
