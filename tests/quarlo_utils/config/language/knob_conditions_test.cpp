/*
 * Checks how the knob language decides if conditions, from a single condition text up to whole
 * sources with if, elif, else and endif. The lower tests hand a text to the evaluator or
 * classifier and compare verdict, value and error message. The upper ones feed text through the
 * stream parser and look at its result code and the knobs left in the table. Both share a fixture
 * whose table, source and lookup context must be set up before anything is inserted or evaluated.
 * Several tests are tables of rows, so a new case is normally one more row.
 */
#include "quarlo_utils/config/language/knob_conditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace knob_conditions_test {
namespace {

class KnobConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table has to be initialised before put() inserts into it. The three knobs give
    // conditions an empty, a non-numeric and a numeric value to refer to.
    init_knob_table(table, 0);
    put("EMPTY", "");
    put("SET", "x");
    put("NUM", "5");
  }
  // The line buffer is not a member of the fixture, so it is reset here to keep one test's
  // leftover text out of the next.
  void TearDown() override { reset_logical_line_buffer(); }
  void put(const char* name, const char* value) {
    insert_knob(name, value, table, source, context, false);
  }

  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
};

// Rows worth knowing: defined is false for a knob with an empty value, yet true for a plain number
// or boolean word. A version literal is compared only as far as it is written, so 9.0 equals the
// running 9.0.20, while 9 alone is rejected. Operators need spaces around them: "version>=8.9"
// counts as a complex expression, not a version test.
TEST_F(KnobConditionsTest, ConditionsEvaluateByTheirClass) {
  // The running version is 9.0.20.
  const struct {
    const char* text;
    bool valid;
    bool value;
    const char* error;
  } cases[] = {
      {"1", true, true, ""},
      {"0", true, false, ""},
      {"0.0", true, false, ""},
      {"-1", true, true, ""},
      {"2.5e3", true, true, ""},
      {"true", true, true, ""},
      {"TRUE", true, true, ""},
      {"False", true, false, ""},
      {"yes", true, true, ""},
      {"T", true, true, ""},
      {"no", true, false, ""},
      {"f", true, false, ""},
      {"UNSET", false, false, "expression is not a conditional"},
      {"", false, false, "expression is not a conditional"},
      {"$(UNSET)", true, false, ""},
      {"! $(UNSET)", true, true, ""},
      {"!$(NUM)", true, false, ""},
      {"$(NUM)", true, true, ""},
      {"defined EMPTY", true, false, ""},
      {"defined SET", true, true, ""},
      {"defined NOPE", true, false, ""},
      {"defined 5", true, true, ""},
      {"defined true", true, true, ""},
      {"defined no", true, true, ""},
      {"defined", true, false, ""},
      {"defined use ROLE", true, true, ""},
      {"defined use role:execute", true, true, ""},
      {"defined use ROLE:Nonesuch", true, false, ""},
      {"defined use NOPE", true, false, ""},
      {"defined use ROLE : Execute", false, false,
       "defined use meta argument with internal spaces will never match"},
      {"defined A B", false, false, "defined argument must be param name, boolean, or number"},
      {"version >= 8.9", true, true, ""},
      {"version >= 9.0.20", true, true, ""},
      {"version == 9.0.20", true, true, ""},
      {"version 9.0.20", false, false, "complex conditionals are not supported"},
      {"version == 9.0", true, true, ""},
      {"version != 9.0.20", true, false, ""},
      {"version < 9.0.21", true, true, ""},
      {"version > 9.0.20", true, false, ""},
      {"version <= 9.0.19", true, false, ""},
      {"version >= V9.1", true, false, ""},
      {"version >= 5.1", false, false, "the version literal is invalid"},
      {"version >= 9", false, false, "the version literal is invalid"},
      {"version>=8.9", false, false, "complex conditionals are not supported"},
      {"A && B", false, false, "complex conditionals are not supported"},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that reports success without storing
    // a result fails the check.
    bool value = !c.value;
    std::string errmsg;
    EXPECT_EQ(evaluate_if_condition(c.text, value, errmsg, table, context), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // Checked for valid rows too: their expected text is empty, so success must not leave a
    // message behind.
    EXPECT_EQ(errmsg, c.error) << c.text;
  }
}

TEST_F(KnobConditionsTest, ComplexConditionsNeedARecord) {
  jovalin::Jovalin record;
  record.InsertExprCString("version", "9.0");
  // The context keeps only the address, so the record has to stay alive for all the evaluations
  // below.
  context.record = &record;
  bool value = false;
  std::string errmsg;
  // A record alone is not enough; the same text is refused until record_mode is switched on as
  // well.
  EXPECT_FALSE(evaluate_if_condition("version>=8.9", value, errmsg, table, context));
  context.record_mode = true;
  errmsg.clear();
  EXPECT_TRUE(evaluate_if_condition("version>=8.9", value, errmsg, table, context)) << errmsg;
  EXPECT_TRUE(value);
  EXPECT_TRUE(evaluate_if_condition("version>=9.5", value, errmsg, table, context));
  EXPECT_FALSE(value);
  // Even in record mode an expression that yields no truth value is an error. Adding a number to a
  // string is such a case, and it gives the same message as a refused complex condition.
  EXPECT_FALSE(evaluate_if_condition("\"text\" + 1 == 2", value, errmsg, table, context));
  EXPECT_EQ(errmsg, "complex conditionals are not supported");
}

// The flag decides whether version and defined are keywords. Without it a lone "version" is an
// ordinary identifier, and "version == 9.0" is complex because of its spaces and operator. A
// keyword must be a whole word, so "definedX A" is complex either way. A sign after an exponent
// belongs to the number, which is why "1e-3" is a number but "1+2" is not.
TEST_F(KnobConditionsTest, ClassesFollowTheCharactersOfTheText) {
  const struct {
    const char* text;
    ConditionClass with_keywords;
    ConditionClass without;
  } cases[] = {
      {"  ", ConditionClass::empty, ConditionClass::empty},
      {"-1.5e3", ConditionClass::number, ConditionClass::number},
      {"1e-3", ConditionClass::number, ConditionClass::number},
      {"true", ConditionClass::boolean, ConditionClass::boolean},
      {"version", ConditionClass::version_test, ConditionClass::identifier},
      {"defined", ConditionClass::defined_test, ConditionClass::identifier},
      {"A_B.c2", ConditionClass::identifier, ConditionClass::identifier},
      {"defined use A:b", ConditionClass::defined_test, ConditionClass::complex},
      {"definedX A", ConditionClass::complex, ConditionClass::complex},
      {"version == 9.0", ConditionClass::version_test, ConditionClass::complex},
      {"1+2", ConditionClass::complex, ConditionClass::complex},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_condition(c.text, true), c.with_keywords) << c.text;
    EXPECT_EQ(classify_condition(c.text, false), c.without) << c.text;
  }
}

TEST_F(KnobConditionsTest, ConfigEvalConditionUsesTheProcessTable) {
  // This table belongs to the process, not to the fixture, so it is emptied before use and again
  // at the end to keep LOCAL.FLAG away from other tests.
  reset_config_knob_table();
  insert_config_knob("LOCAL.FLAG", "true");
  bool value = true;
  std::string error;
  EXPECT_TRUE(config_eval_condition("$(FLAG)", &value, "", "", error));
  EXPECT_FALSE(value);  // FLAG alone is not set
  // With LOCAL as the name to look under, $(FLAG) finds LOCAL.FLAG and the condition turns true.
  EXPECT_TRUE(config_eval_condition("$(FLAG)", &value, "LOCAL", "", error));
  EXPECT_TRUE(value);
  EXPECT_FALSE(config_eval_condition("maybe", &value, nullptr, nullptr, error));
  EXPECT_EQ(error, "expression is not a conditional");
  reset_config_knob_table();
}

using Knobs = std::vector<std::pair<const char*, std::optional<std::string>>>;

class ConditionalSourceTest : public KnobConditionsTest {
 protected:
  // Rebuilds the table on each call, so knobs from an earlier row cannot satisfy a later one. SET
  // and NUM from SetUp are gone as well; only EMPTY is put back.
  int parse(const std::string& text) {
    init_knob_table(table, 0);
    put("EMPTY", "");
    add_knob_source("test.conf", table, source);
    MacroStreamBuffer stream(text.c_str(), -1, source);
    errmsg.clear();
    return parse_knob_stream(stream, table, 0, context, errmsg);
  }
  // A missing knob gives nullopt, which stays distinct from a knob that is set to an empty text.
  std::optional<std::string> knob(const char* name) {
    const KnobItem* item = find_knob_item(name, nullptr, table);
    return item ? std::optional<std::string>(item->text) : std::nullopt;
  }
  std::string errmsg;
};

// For count 2 this gives two "if true" lines, DEEP = 1, then two endif lines, so the assignment
// sits at the deepest level.
std::string nested_ifs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "if true\n";
  text += "DEEP = 1\n";
  for (int i = 0; i < count; ++i) text += "endif\n";
  return text;
}

// A failing statement ends the parse, but knobs assigned before it stay: "A = 1, endif, B = 1"
// returns -1 with A set and B absent. The unevaluated elif row relies on this too, since an
// invalid condition that was evaluated would make the result -1 instead of 0. Nesting is accepted
// up to 63 levels and refused at 64.
TEST_F(ConditionalSourceTest, BranchesKeepOnlyTheTakenLines) {
  const struct {
    const char* what;
    std::string text;
    int result;
    Knobs knobs;
    const char* error;
  } cases[] = {
      {"else branch", "if false\nA = 1\nelse\nA = 2\nendif\n", 0, {{"A", "2"}}, ""},
      {"first true elif",
       "if false\nA=1\nelif true\nA=2\nelif true\nA=3\nelse\nA=4\nendif\n",
       0,
       {{"A", "2"}},
       ""},
      {"an elif after a taken branch is not evaluated",
       "if true\nA = 1\nelif $INT(bad)\nA = 2\nelse\nA = 3\nendif\n",
       0,
       {{"A", "1"}},
       ""},
      {"inactive enclosing if",
       "if false\nif true\nA = 1\nelse\nA = 2\nendif\nB = 1\nendif\n",
       0,
       {{"A", std::nullopt}, {"B", std::nullopt}},
       ""},
      {"text after else and endif is ignored",
       "if no\nA = 1\nelse whatever\nA = 2\nendif x\n",
       0,
       {{"A", "2"}},
       ""},
      {"a leading colon before if", ":if true\n:A = 1\n:endif\n", 0, {{"A", "1"}}, ""},
      {"63 nested ifs", nested_ifs(63), 0, {{"DEEP", "1"}}, ""},
      {"64 nested ifs", nested_ifs(64), -1, {{"DEEP", std::nullopt}}, "if nesting too deep!"},
      {"else after else", "if true\nelse\nelse\nendif\n", -1, {}, "else is not allowed after else"},
      {"elif after else",
       "if true\nelse\nelif true\nendif\n",
       -1,
       {},
       "elif is not allowed after else"},
      {"endif without if",
       "A = 1\nendif\nB = 1\n",
       -1,
       {{"A", "1"}, {"B", std::nullopt}},
       "endif without matching if"},
      {"elif without if", "elif true\n", -1, {}, "elif without matching if"},
      {"else without if", "else\n", -1, {}, "else without matching if"},
      {"a bad condition",
       "if UNSET\nendif\n",
       -1,
       {},
       "UNSET is not a valid if condition because expression is not a conditional"},
      {"a bad elif condition",
       "if false\nelif 1+\nendif\n",
       -1,
       {},
       "1+ is not a valid elif condition because complex conditionals are not supported"},
      {"an if left open",
       "if true\nA = 1\n",
       -1,
       {{"A", "1"}},
       "endif(s) not found before end-of-file"},
      {"defined with an empty value",
       "if defined EMPTY\nA = 1\nelse\nA = 2\nendif\n",
       0,
       {{"A", "2"}},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.result) << c.what;
    EXPECT_EQ(errmsg, c.error) << c.what;
    // A nullopt entry demands that the knob is absent. Rows with an empty list check only the
    // result and the message.
    for (const auto& [name, value] : c.knobs)
      EXPECT_EQ(knob(name), value) << c.what << ": " << name;
  }
}

TEST_F(ConditionalSourceTest, StatementsAndSkippedLinesAreLogged) {
  quarlo_test::LogCapture log;
  log.clear();  // anything logged before the capture began
  EXPECT_EQ(parse("if false\nA = 1\nendif\n"), 0);
  EXPECT_EQ(parse("if maybe\nendif\n"), -1);
  // Lines of both parses, in order. The second one adds only its error, because the bad condition
  // stops the parse before its endif is reached.
  const std::vector<std::string> expected = {
      "config if false:2,1,0 line: if false",
      "config if(2,1,0) ignoring: A = 1",
      "config endif:1,1,0 line: endif",
      "Parse_config if error: 'maybe is not a valid if condition because expression is not a "
      "conditional' line: if maybe",
  };
  // Compares the whole list, so an additional log line fails the test just like a missing one.
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace knob_conditions_test
}  // namespace quarlo
