/*
 * These tests run the same texts through three expansion engines that share one table, source and
 * context. The fatal engine returns a new string and exits the process on error, the in-place
 * engine rewrites a string, and the skipping engine leaves chosen references untouched and returns
 * how many it passed over, or -1 on failure. Further tests cover self references, which are
 * expanded while a knob is being inserted, and the limits that stop cycles and runaway growth.
 * Tests that end in an exit run the call in a child process, so the fixture's table survives in
 * the parent.
 */
#include "quarlo_utils/config/expansion/macro_expansion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quarlo_utils/config/expansion/expansion_text.h"
#include "quarlo_utils/errors/error_stack.h"

namespace quarlo {
namespace macro_expansion_test {
namespace {

class MacroExpansionTest : public ::testing::Test {
 protected:
  // Rebuilds the table for each test. The knobs are chosen to interact: B gives X, so $(A$(B))
  // becomes $(AX) and then 7.
  void SetUp() override {
    init_knob_table(table, KNOB_TABLE_KEEP_META);
    delete table.error_stack;  // report to standard error
    table.error_stack = nullptr;
    put("B", "X");
    put("AX", "7");
    put("X", "xv");
    put("SKIPPED", "never");
    put("EMPTY", "");
    put("P", "C:/dir");
  }
  void put(const char* name, const char* value) {
    insert_knob(name, value, table, source, context, false);
  }
  // L0 of first_bytes, then L1 = $(L0)$(L0) up to L12 = $(L11)$(L11).
  void put_doubling_chain(size_t first_bytes) {
    // Each level doubles the one below, so L12 expands to 4096 times first_bytes while the table
    // itself stays small.
    put("L0", std::string(first_bytes, 'x').c_str());
    for (int i = 1; i <= 12; ++i) {
      const std::string below = "$(L" + std::to_string(i - 1) + ")";
      put(("L" + std::to_string(i)).c_str(), (below + below).c_str());
    }
  }
  // The engine hands back allocated memory, which is copied and then released with free.
  std::string fatal(const char* text) {
    char* expanded = expand_knob_text(text, table, context);
    std::string result = expanded;
    free(expanded);
    return result;
  }
  std::string in_place(const char* text, int options = 0) {
    std::string value = text;
    expand_knob_string(value, options, table, context);
    return value;
  }
  std::string skipping(const char* text, int* skipped) {
    std::string value = text;
    std::string errmsg;
    *skipped = expand_knob_string_skipping(value, KnobNameSet{"skipped"}, table, context, errmsg);
    return value;
  }

  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
};

// $(DOLLAR) is replaced last, so the dollar it yields never starts a new reference:
// "$(DOLLAR)(B)$(B)" ends as "$(B)X" and not "XX". A default applies to an empty value as well as
// to a missing knob, and a name or default with characters outside the accepted set leaves the
// text as it was.
TEST_F(MacroExpansionTest, EnginesAgreeOnReferencesAndLiterals) {
  const struct {
    const char* text;
    const char* expanded;  // by the fatal and the in-place engine
    const char* skipped;   // by the skipping engine
    int skip_count;
  } cases[] = {
      {"$(A$(B))", "7", "7", 0},
      {"$(DOLLAR)(A)", "$(A)", "$(DOLLAR)(A)", 1},
      {"$(DOLLAR)(B)$(B)", "$(B)X", "$(DOLLAR)(B)X", 1},
      {"$(dollar)$(DOLLAR)", "$$", "$(dollar)$(DOLLAR)", 2},
      {"$(UNDEFINED_KNOB)", "", "", 0},
      {"$(UNDEFINED_KNOB:fallback)", "fallback", "fallback", 0},
      {"$(EMPTY:fallback)", "fallback", "fallback", 0},
      {"$(NOPE:$(AX))", "7", "7", 0},
      {"$(B:$(AX))", "X", "X", 0},
      {"$(X:a-b)", "$(X:a-b)", "$(X:a-b)", 0},
      {"$(X:a=b)", "$(X:a=b)", "$(X:a=b)", 0},
      {"$(A-B)", "$(A-B)", "$(A-B)", 0},
      {"$(X", "$(X", "$(X", 0},
      {"$$(B) $$([x])", "$$(B) $$([x])", "$$(B) $$([x])", 0},
      {"$(SKIPPED) and $(B)", "never and X", "$(SKIPPED) and X", 1},
      {"$(SKIPPED:dflt)$(skipped)", "nevernever", "$(SKIPPED:dflt)$(skipped)", 2},
      {"a $ b $x( $(B)", "a $ b $x( X", "a $ b $x( X", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatal(c.text), c.expanded) << c.text;
    EXPECT_EQ(in_place(c.text), c.expanded) << c.text;
    int skipped = 0;
    EXPECT_EQ(skipping(c.text, &skipped), c.skipped) << c.text;
    EXPECT_EQ(skipped, c.skip_count) << c.text;
  }
}

TEST_F(MacroExpansionTest, RawBodiesEndAtTheFirstParenthesis) {
  std::string text = "$INT($(X))";
  KnobReferencePositions at;
  ASSERT_EQ(next_knob_reference(KnobReferenceRule::ordinary, nullptr, text, 0, at), 6);
  // end is one past the parenthesis, so one is taken off. Here body is 5 and end is 9, which
  // leaves the three characters "$(X".
  EXPECT_EQ(text.substr(at.body, at.end - 1 - at.body), "$(X");
  EXPECT_EQ(text.substr(at.end), ")");
  // The skipping engine passes the whole candidate over, inner reference
  // included.
  int skipped = 0;
  EXPECT_EQ(skipping("$INT($(X))", &skipped), "$INT($(X))");
  EXPECT_EQ(skipped, 1);
}

TEST_F(MacroExpansionTest, InPlaceOptionsAndTopLevelBits) {
  EXPECT_EQ(in_place("$(DOLLAR)(A)", KNOB_EXPAND_KEEP_DOLLAR), "$(DOLLAR)(A)");
  EXPECT_EQ(in_place("a/b/c", KNOB_EXPAND_WINDOWS_PATH), "a\\b\\c");
  // The path conversion also covers text that came from a knob's value, and it folds repeated
  // slashes into one. A leading pair is kept, as the next case shows.
  EXPECT_EQ(in_place("$(P)/x//y", KNOB_EXPAND_WINDOWS_PATH), "C:\\dir\\x\\y");
  EXPECT_EQ(in_place("//srv/share//x", KNOB_EXPAND_WINDOWS_PATH), "\\\\srv\\share\\x");
  EXPECT_EQ(in_place("./x", KNOB_EXPAND_WINDOWS_PATH), ".\\x");
  std::string value = "$(B) $(NOPE) $(A$(B))";
  // Each top-level reference owns one bit, set when it expanded to something. B sets bit 0, the
  // undefined NOPE leaves bit 1 clear, and $(A$(B)) sets bit 2 as a single reference, giving 5.
  EXPECT_EQ(expand_knob_string(value, 0, table, context), 0x5);
  EXPECT_EQ(value, "X  7");
}

TEST_F(MacroExpansionTest, SelfReferencesExpandOnlyTheKnobsOwnNames) {
  put("A", "old");
  char* result = expand_self_references("$(A) more $(B) $(a:x) $(DOLLAR)", "A", table, context);
  EXPECT_STREQ(result, "old more $(B) old $(DOLLAR)");
  free(result);

  put("L.A", "local");
  // With a local name, both A and L.A count as the knob itself, and both give the local value even
  // though plain A still holds "old".
  context.local_name = "L";
  result = expand_self_references("$(A)+$(l.a)+$(AX)", "L.A", table, context);
  EXPECT_STREQ(result, "local+local+$(AX)");
  free(result);
}

using MacroExpansionDeathTest = MacroExpansionTest;

TEST_F(MacroExpansionDeathTest, CyclesEndInEveryEngine) {
  put("CA", "$(CB)");
  put("CB", "$(CA)");
  const char* message = "ERROR \"iteration limit exceeded while macro expanding: \\$\\(CA\\)\"";
  // Every pass swaps $(CA) for $(CB) or back, so the text never grows and only the iteration limit
  // can end it.
  EXPECT_EXIT(fatal("$(CA)"), ::testing::ExitedWithCode(4), message);
  EXPECT_EXIT(in_place("$(CA)"), ::testing::ExitedWithCode(4), message);

  // The skipping engine reports a failure on standard error and returns -1 instead of exiting, so
  // it can be called in this process.
  testing::internal::CaptureStderr();
  int skipped = 0;
  skipping("$(CA)", &skipped);
  EXPECT_EQ(skipped, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "iteration limit exceeded while macro expanding: $(CA)");
}

// A chain of values that each double the one before: one that stays within
// the size bound expands whole; one that passes it ends in every engine with
// a message naming the reference and only the start of the text, long
// before memory runs out.
TEST_F(MacroExpansionTest, ADoublingChainWithinTheSizeBoundExpandsWhole) {
  // One byte less per copy than the bound allows: 4096 copies fall 4096 bytes short of the
  // maximum, and the two angle brackets make up the +2 below.
  put_doubling_chain((KNOB_EXPANSION_MAX_BYTES >> 12) - 1);
  const std::string whole = fatal("<$(L12)>");
  EXPECT_EQ(whole.size(), KNOB_EXPANSION_MAX_BYTES - 4096 + 2);
  // The search starts at 1 to step over the opening bracket, so the first character that is not an
  // x must be the closing bracket at the very end.
  EXPECT_EQ(whole.find_first_not_of('x', 1), whole.size() - 1);
  EXPECT_EQ(in_place("<$(L12)>"), whole);
}

TEST_F(MacroExpansionDeathTest, ADoublingChainPastTheSizeBoundEndsInEveryEngine) {
  put_doubling_chain(262144);  // 1 GiB when whole
  // The message quotes only the first 200 characters of the text, followed by dots, so the report
  // stays short however large the expansion became.
  const std::string text = "size limit of " + std::to_string(KNOB_EXPANSION_MAX_BYTES) +
                           " bytes exceeded while macro expanding $(L0): " + std::string(200, 'x') +
                           "...";
  std::string pattern =
      "ERROR \"size limit of [0-9]+ bytes exceeded while macro expanding "
      "\\$\\(L0\\): x+\\.\\.\\.\"";
  EXPECT_EXIT(fatal("$(L12)"), ::testing::ExitedWithCode(4), pattern);
  EXPECT_EXIT(in_place("$(L12)"), ::testing::ExitedWithCode(4), pattern);

  std::string value = "$(L12)";
  std::string errmsg;
  // The checked form returns false and hands the message to the caller, which lets the exact text
  // be compared here.
  EXPECT_FALSE(expand_knob_string_checked(value, 0, table, context, errmsg));
  EXPECT_EQ(errmsg, text);

  testing::internal::CaptureStderr();
  int skipped = 0;
  skipping("$(L12)", &skipped);
  EXPECT_EQ(skipped, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text);
}

TEST_F(MacroExpansionDeathTest, AGrowingSelfReferenceEnds) {
  put("G", "$(G)x");  // stored raw: G did not exist yet
  // Inserting G again expands its own name against the stored value "$(G)x". Each round puts the
  // reference back and adds one x, so the text grows until the iteration limit stops it.
  EXPECT_EXIT(put("G", "$(G) y"), ::testing::ExitedWithCode(4),
              "ERROR \"iteration limit exceeded while macro expanding: \\$\\(G\\)xxxxxxxx");
}

TEST_F(MacroExpansionDeathTest, SelfExpansionNeedsAName) {
  EXPECT_EXIT(expand_self_references("x", "", table, context), ::testing::ExitedWithCode(4),
              "ERROR \"Assertion ERROR on \\(self != 0 && self\\[0\\] != 0\\)\"");
  EXPECT_EXIT(expand_self_references("x", nullptr, table, context), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(self != 0 && self\\[0\\] != 0\\)");
}

TEST_F(MacroExpansionDeathTest, EvaluatorErrorsAreFatalInPlace) {
  EXPECT_EXIT(in_place("$RANDOM_INTEGER(5, 1)"), ::testing::ExitedWithCode(4),
              "ERROR \"\\$RANDOM_INTEGER\\(\\) error: min > max\"");
  // $ENV is the one special function the skipping engine evaluates.
  unsetenv("QUARLO_TEST_NO_SUCH_VARIABLE");
  std::string value = "$(B)$ENV(QUARLO_TEST_NO_SUCH_VARIABLE)$INT(1)";
  std::string errmsg;
  // The count of 1 is for $INT, which stays in the text. The unset variable turns into the word
  // UNDEFINED and is not an error.
  EXPECT_EQ(expand_knob_string_skipping(value, KnobNameSet{}, table, context, errmsg), 1);
  EXPECT_EQ(value, "XUNDEFINED$INT(1)");
}

}  // namespace
}  // namespace macro_expansion_test
}  // namespace quarlo
