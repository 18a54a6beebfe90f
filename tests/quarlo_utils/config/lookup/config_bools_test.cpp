/*
 * Checks how the boolean readers turn a knob's text into a value and what they do when it is unset
 * or no boolean. The tests put text in the knob table with insert_config_knob and read it back by
 * name; text_is_config_bool instead takes the text directly, with a record to evaluate it in. A
 * row in the settings table can override the default the caller passes. Knobs stay set after a
 * read, so a test overwrites or clears what it reads, and values that end the process are read
 * inside EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"

namespace config_bools_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"FLAG", "Q", "UNSET_FLAG"}), true);

using namespace quarlo;

// Compares whole lines, so a message with other text before or after it does not count.
bool logged(const quarlo_test::LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ConfigBool, PlainFormsAndExpressions) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"True  ", true}, {"1", true},     {"tRUE\t", true},  {"false", false},        {"0 ", false},
      {" TRUE", true},  {"2 > 1", true}, {"1 == 0", false}, {"false || true", true},
  };
  for (const auto& c : cases) {
    insert_config_knob("FLAG", c.value);
    // Both defaults differ from the right answer, so falling back to one would show. For "1 == 0"
    // they are true and 7, and the results must be false and 0.
    EXPECT_EQ(config_bool("FLAG", !c.expected), c.expected) << c.value;
    EXPECT_EQ(config_bool_int("FLAG", c.expected ? 0 : 7), c.expected ? 1 : 0) << c.value;
  }
}

TEST(ConfigBool, ExpressionsSeeACopyOfTheCallersRecord) {
  jovalin::Jovalin me;
  me.InsertInt("Limit", 5);
  bool value = false;
  EXPECT_TRUE(text_is_config_bool("Limit > 3", &value, &me, nullptr, "Check"));
  EXPECT_TRUE(value);
  EXPECT_TRUE(text_is_config_bool("Limit < 3", &value, &me, nullptr, nullptr));
  EXPECT_FALSE(value);
  // Evaluating must leave nothing behind in me, neither under the name passed in nor under
  // QuarloBool.
  EXPECT_EQ(me.LookupExpr("Check"), nullptr);
  EXPECT_EQ(me.LookupExpr("QuarloBool"), nullptr);
  // Without a record Limit has no value, so the text gives no boolean; the text after it does not
  // even parse.
  EXPECT_FALSE(text_is_config_bool("Limit", &value, nullptr, nullptr, nullptr));
  EXPECT_FALSE(text_is_config_bool("(((", &value, &me, nullptr, nullptr));
}

TEST(ConfigBool, UndefinedLineOnlyWhenAsked) {
  quarlo_test::LogCapture log;
  EXPECT_TRUE(config_bool("UNSET_FLAG", true, false));
  EXPECT_FALSE(logged(log, "UNSET_FLAG is undefined, using default value of True"));
  EXPECT_FALSE(config_bool("UNSET_FLAG", false, true));
  EXPECT_TRUE(logged(log, "UNSET_FLAG is undefined, using default value of False"));
}

TEST(ConfigBool, CompiledInRowReplacesTheCallersDefault) {
  // ENABLE_VERSIONED_OPSYS is a bool row "false": hidden by an empty item,
  // its row still decides the default.
  quarlo_test::LogCapture log;
  insert_config_knob("ENABLE_VERSIONED_OPSYS", "");
  EXPECT_FALSE(config_bool("ENABLE_VERSIONED_OPSYS", true));
  EXPECT_TRUE(logged(log, "ENABLE_VERSIONED_OPSYS is undefined, using default value of False"));
  // The last argument leaves the table row out, so the caller's true stands.
  EXPECT_TRUE(config_bool("ENABLE_VERSIONED_OPSYS", true, true, nullptr, nullptr, false));
  // An int row counts as its value != 0; a string row changes nothing.
  insert_config_knob("COLLECTOR_PORT", "");
  // The row's default is 9618, which is not 0, and so beats the caller's false.
  EXPECT_TRUE(config_bool("COLLECTOR_PORT", false));
}

TEST(ConfigBool, QuickTrueAndFalse) {
  const struct {
    const char* value;  // nullptr: not set
    bool quick;
    int is_true;  // config_is_true, config_is_false
    int is_false;
  } cases[] = {
      {"Tomato", true, 0, 0}, {"falafel", false, 0, 0},   {"true", true, 1, 0},
      {"FALSE", false, 0, 1}, {"1 + 1 == 2", true, 1, 0}, {nullptr, true, 0, 0},
      {"yes", false, 0, 0},  // quick would end the process: checked below
  };
  for (const auto& c : cases) {
    // Matters for the null case, which would otherwise read the Q of the case before it.
    clear_config_knobs();
    if (c.value) insert_config_knob("Q", c.value);
    if (!c.value || strcmp(c.value, "yes") != 0) {
      EXPECT_EQ(config_bool_quick("Q", true), c.quick) << (c.value ? c.value : "unset");
    }
    // config_is_true and config_is_false are not opposites: Tomato, yes and an unset knob give
    // false for both, though the quick reader takes Tomato as true.
    EXPECT_EQ(config_is_true("Q"), c.is_true != 0) << (c.value ? c.value : "unset");
    EXPECT_EQ(config_is_false("Q"), c.is_false != 0) << (c.value ? c.value : "unset");
  }
}

TEST(ConfigBoolDeathTest, NotABooleanEndsTheProcess) {
  insert_config_knob("Q", "yes");
  EXPECT_EXIT(config_bool_quick("Q", false), testing::ExitedWithCode(4),
              "Q in the quarlo configuration  is not a valid boolean \\(\"yes\"\\)\\.  Please set "
              "it to True or False \\(default is False\\)");
  // The message gives False as the default although the caller passes true: it comes from the
  // table row.
  insert_config_knob("ENABLE_VERSIONED_OPSYS", "maybe");
  EXPECT_EXIT(config_bool("ENABLE_VERSIONED_OPSYS", true), testing::ExitedWithCode(4),
              "ENABLE_VERSIONED_OPSYS in the quarlo configuration  is not a valid boolean "
              "\\(\"maybe\"\\)\\.  Please set it to True or False \\(default is False\\)");
  EXPECT_EXIT(config_bool(nullptr, true), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(name\\)");
}

}  // namespace
}  // namespace config_bools_test
