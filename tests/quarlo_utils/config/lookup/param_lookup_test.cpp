/*
 * Exercises the process-wide setting readers end to end: values go in through insert_config_knob
 * or config_put_knob and come back as text, booleans or integers. The tests share one process
 * table and one subsystem identity, so what one test stores or names can still be there for the
 * next, and a new test should set what it depends on. Together they pin the search order: local
 * name item, subsystem item, subsystem default, plain item, plain default. Reads that must end the
 * process are checked through their exit status 4 and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/log_capture.h"

namespace param_lookup_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"A_KNOB", "B", "EMPTY", "EMPTY_KNOB", "MISSING",
                                                 "MODE", "N", "NEEDED", "NEVER_SET_KNOB", "NOTHING",
                                                 "SPOOL_AT", "UNSET", "W", "X"}),
     true);

using namespace quarlo;

// Takes ownership of the text a reader returned and releases it with free, so a result may be
// passed here once and the caller keeps just the copy. Null becomes "(null)", which lets a test
// tell an unset value from an empty string.
std::string take(char* text) {
  std::string s = text ? text : "(null)";
  free(text);
  return s;
}

TEST(ParamLookup, LocalNameBeatsSubsystemBeatsPlainName) {
  replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
  insert_config_knob("X", "plain");
  insert_config_knob("schedd.x", "subsystem");
  EXPECT_EQ(take(config_string("X")), "subsystem");
  get_mySubSystem()->assignLocalName("mine");
  // Lower case finds the same items, and a local name without an item of its own falls through to
  // the subsystem's.
  EXPECT_EQ(take(config_string("x")), "subsystem");
  insert_config_knob("MINE.X", "local");
  EXPECT_EQ(take(config_string("X")), "local");
  // An empty value reads as not set.
  insert_config_knob("EMPTY", "");
  EXPECT_EQ(take(config_string("EMPTY")), "(null)");
  EXPECT_EQ(take(config_string("MISSING")), "(null)");
}

TEST(ParamLookup, BooleansAndIntegers) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"True", true}, {"1", true}, {"false  ", false}, {"FALSE", false}, {"0", false}};
  // Each read passes the opposite of the expected answer as its default, so a stored value that
  // was ignored fails the test: for "1" the defaults are false and 0, and the answers must be true
  // and 1.
  for (const Case& c : cases) {
    insert_config_knob("B", c.value);
    EXPECT_EQ(config_bool("B", !c.expected), c.expected) << c.value;
    EXPECT_EQ(config_bool_int("B", c.expected ? 0 : 1), c.expected ? 1 : 0) << c.value;
  }
  EXPECT_TRUE(config_bool("UNSET", true));
  EXPECT_EQ(config_bool_int("UNSET", 0), 0);

  // Blanks on both sides of the number are accepted.
  insert_config_knob("N", " 42 ");
  EXPECT_EQ(config_int("N", 1, 0, 100), 42);
  EXPECT_EQ(config_int("UNSET", 7, 0, 100), 7);
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run. The
// message is matched as a regular expression, hence the escaped parentheses and full stops.
TEST(ParamLookupDeathTest, BadValuesEndTheProcess) {
  insert_config_knob("B", "yes");
  EXPECT_EXIT(config_bool("B", true), testing::ExitedWithCode(4),
              "B in the quarlo configuration  is not a valid boolean \\(\"yes\"\\)\\.  Please set "
              "it to True or False \\(default is True\\)");
  // One more than the largest 32-bit int, so the complaint is about the integer type and not about
  // the range 0 to 10.
  insert_config_knob("N", "2147483648");
  EXPECT_EXIT(config_int("N", 1, 0, 10), testing::ExitedWithCode(4),
              "out of bounds for an integer");
  // 11 fits an int but exceeds the upper limit of 10, which brings the message with range and
  // default.
  insert_config_knob("N", "11");
  EXPECT_EXIT(config_int("N", 1, 0, 10), testing::ExitedWithCode(4),
              "N in the quarlo configuration is too high \\(11\\)\\.  Please set it to an integer "
              "in the range 0 to 10 \\(default 1\\)\\.");
}

// Compares whole lines, so a message with extra text before or after it does not count.
bool logged(const quarlo_test::LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ParamLookup, PerSubsystemDefaultBeatsPlainItem) {
  insert_config_knob("ENABLE_JOVALIN_CACHING", "False");
  EXPECT_EQ(take(config_string("ENABLE_JOVALIN_CACHING")), "False");
  replace_mySubSystem("MASTER", SUBSYSTEM_TYPE_MASTER);
  // The plain item is spelled False and the MASTER default false, so the letter case shows which
  // of them answered.
  EXPECT_EQ(take(config_string("ENABLE_JOVALIN_CACHING")), "false");
  EXPECT_FALSE(config_bool("ENABLE_JOVALIN_CACHING", true));
  // An item named by the subsystem beats its default set.
  insert_config_knob("MASTER.ENABLE_JOVALIN_CACHING", "1");
  EXPECT_EQ(take(config_string("ENABLE_JOVALIN_CACHING")), "1");
  // Without a subsystem item or set row, the compiled-in default answers.
  EXPECT_EQ(take(config_string("COLLECTOR_PORT")), "9618");
  // A compiled-in default gives the name a value without making it set; that takes a stored item.
  EXPECT_FALSE(config_is_set_raw("COLLECTOR_PORT"));
}

TEST(ParamLookup, EmptyValueIsSetButNotDefined) {
  // The capture must exist before the reads whose log lines it checks.
  quarlo_test::LogCapture log;
  insert_config_knob("EMPTY_KNOB", "");
  EXPECT_TRUE(config_is_set_raw("EMPTY_KNOB"));
  EXPECT_FALSE(config_is_defined("EMPTY_KNOB"));
  EXPECT_EQ(config_lookup_raw("EMPTY_KNOB"), nullptr);
  EXPECT_TRUE(config_bool("EMPTY_KNOB", true));
  EXPECT_TRUE(logged(log, "EMPTY_KNOB is undefined, using default value of True"));
  EXPECT_EQ(config_int("EMPTY_KNOB", 7), 7);
  EXPECT_TRUE(logged(log, "EMPTY_KNOB is undefined, using default value of 7"));
  EXPECT_FALSE(config_is_set_raw("NEVER_SET_KNOB"));
}

TEST(ParamLookup, ReferenceToUnsetKnobIsDefinedButEmpty) {
  insert_config_knob("A_KNOB", "$(UNSET_KNOB)");
  // Being defined is judged on the stored text, which is not empty; config_string judges the
  // expanded text, which is, and returns null.
  EXPECT_TRUE(config_is_defined("A_KNOB"));
  EXPECT_EQ(take(config_string("A_KNOB")), "(null)");
  ASSERT_NE(config_lookup_raw("A_KNOB"), nullptr);
  EXPECT_STREQ(config_lookup_raw("A_KNOB"), "$(UNSET_KNOB)");
}

TEST(ParamLookup, ValuesAndTextsAreExpanded) {
  insert_config_knob("BASE_DIR", "/srv/q");
  insert_config_knob("SPOOL_AT", "$(BASE_DIR)/spool");
  EXPECT_EQ(take(config_string("SPOOL_AT")), "/srv/q/spool");
  EXPECT_EQ(take(expand_config_text("[$(BASE_DIR)] $(DOLLAR)")), "[/srv/q] $");
  // Another context: its subsystem's items answer, the running one's not.
  insert_config_knob("WORKER.MODE", "fast");
  insert_config_knob("MODE", "slow");
  EXPECT_EQ(take(expand_knob_references("$(MODE)", nullptr, "WORKER", 3)), "fast");
  // Empty context names count as none, so the plain item answers.
  EXPECT_EQ(take(expand_knob_references("$(MODE)", "", "", 0)), "slow");
  EXPECT_EQ(take(config_string_for("MODE", "worker", nullptr, nullptr)), "fast");
  EXPECT_EQ(take(config_string("MODE")), "slow");
  insert_config_knob("NOTHING", "$(UNSET_KNOB)");
  // Unlike config_string, this reader hands back an empty string when expansion leaves nothing.
  EXPECT_EQ(take(config_string_for("NOTHING", nullptr, nullptr, nullptr)), "");
}

TEST(ParamLookup, WritesTakeTheirNullTestsAndReplace) {
  insert_config_knob(nullptr, "x");
  // Here a null value stores nothing, whereas config_put_knob below stores an item for it.
  insert_config_knob("W", nullptr);
  EXPECT_FALSE(config_is_set_raw("W"));
  insert_config_knob("W", "one");
  insert_config_knob("w", "$(W) two");  // the previous value stands for itself
  EXPECT_EQ(take(config_string("W")), "one two");
  // A NULL value leaves an item that reads as not set, hiding any default.
  config_put_knob("W", nullptr);
  EXPECT_TRUE(config_is_set_raw("W"));
  EXPECT_EQ(take(config_string("W")), "(null)");
  config_put_knob("COLLECTOR_PORT", nullptr);
  EXPECT_EQ(take(config_string("COLLECTOR_PORT")), "(null)");
  // Removing the stored null uncovers the default 9618 again; clearing does not touch the
  // compiled-in defaults.
  clear_config_knobs();
  EXPECT_FALSE(config_is_set_raw("W"));
  EXPECT_EQ(take(config_string("COLLECTOR_PORT")), "9618");
}

TEST(ParamLookupDeathTest, RequiredKnobMustBeSet) {
  insert_config_knob("NEEDED", "here");
  EXPECT_EQ(take(config_string_required("NEEDED")), "here");
  // For a required setting an empty value is as bad as a missing one.
  insert_config_knob("NEEDED", "");
  EXPECT_EXIT(config_string_required("NEEDED"), testing::ExitedWithCode(4),
              "Please define config file entry to non-null value: NEEDED");
}

// A read of a name with no row is a programming error, whichever reader
// makes it and however the name was made: fatal where assertions are on,
// else one logged error per name; either way the line names the reader, the
// setting and the call. A name a peer picks is read with config_string_any.
TEST(SettingGateDeathTest, ANameWithNoRowIsRefusedNamingTheCall) {
  const std::string subsys = "SCHEDD";
  // The message leaves out its prefix, which is "Programmer error: " in the fatal branch and
  // "ERROR: " in the logging one.
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  // The text stops at the colon before the line number, so moving the reads does not break the
  // match.
  const std::string table =
      "which has no row in quarlo_utils/config/defaults/default_knobs.table "
      "\\(at tests/quarlo_utils/config/lookup/param_lookup_test.cpp:";
  std::string text;
  const Case cases[] = {
      {"a text read", [&] { config_string_into("PELLIMAR_CA_FILE", text); },
       "config_string reads the setting PELLIMAR_CA_FILE, " + table},
      {"an integer read", [] { config_int64("NO_ROW_LIMIT", nullptr, false, 0, false, 0, 0); },
       "config_int64 reads the setting NO_ROW_LIMIT, " + table},
      {"a built name", [&] { config_int((subsys + "_MAX_LIST_ITEMS").c_str(), 10); },
       "config_int reads the setting SCHEDD_MAX_LIST_ITEMS, " + table},
      {"a test daemon's name", [] { config_bool("TESTD_NO_SUCH_ROLE", false); },
       "config_bool reads the setting TESTD_NO_SUCH_ROLE, " + table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (setting_gate_is_fatal()) {
      EXPECT_EXIT(c.read(), testing::ExitedWithCode(4), "Programmer error: " + c.message);
    } else {
      quarlo_test::LogCapture log;
      // Two reads of one name must log a single error, which is why each case has a name of its
      // own.
      c.read();
      c.read();
      // Cutting before ", which" drops the part escaped for a regular expression and leaves, for
      // example, "config_int64 reads the setting NO_ROW_LIMIT".
      EXPECT_EQ(log.count_containing("ERROR: " + c.message.substr(0, c.message.find(", which"))),
                1);
    }
  }
  insert_config_knob("OPERATOR_PICKED", "yes");
  EXPECT_EQ(take(config_string_any("OPERATOR_PICKED")), "yes");
  EXPECT_EQ(take(config_string_any("NOTHING_AT_ALL")), "(null)");
}

}  // namespace
}  // namespace param_lookup_test
