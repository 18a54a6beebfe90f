/*
 * Checks the basic contract of the setting readers: which of several stored names wins, how
 * booleans and integers are parsed, and how bad values end the process. The tests write to one
 * process-wide table and subsystem identity and do not restore them, so each stores the values it
 * reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/config/subsystem_info.h"

namespace {

using namespace quarlo;

// Frees the reader's text after copying it, so a result can be passed just once; null becomes
// "(null)" to keep it apart from an empty string.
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
  for (const Case& c : cases) {
    insert_config_knob("B", c.value);
    // The default is the opposite of the expected answer, so falling back to it would fail.
    EXPECT_EQ(config_bool("B", !c.expected), c.expected) << c.value;
    EXPECT_EQ(config_bool_int("B", c.expected ? 0 : 1), c.expected ? 1 : 0) << c.value;
  }
  EXPECT_TRUE(config_bool("UNSET", true));
  EXPECT_EQ(config_bool_int("UNSET", 0), 0);

  insert_config_knob("N", " 42 ");
  EXPECT_EQ(config_int("N", 1, 0, 100), 42);
  EXPECT_EQ(config_int("UNSET", 7, 0, 100), 7);
}

TEST(ParamLookupDeathTest, BadValuesEndTheProcess) {
  insert_config_knob("B", "yes");
  EXPECT_EXIT(config_bool("B", true), testing::ExitedWithCode(4),
              "B in the quarlo configuration  is not a valid boolean \\(\"yes\"\\)\\.  Please set "
              "it to True or False \\(default is True\\)");
  // 2147483648 is one above the largest 32-bit int, while 11 below fits an int and breaks just the
  // 0 to 10 range.
  insert_config_knob("N", "2147483648");
  EXPECT_EXIT(config_int("N", 1, 0, 10), testing::ExitedWithCode(4), "out of bounds for an integer");
  insert_config_knob("N", "11");
  EXPECT_EXIT(config_int("N", 1, 0, 10), testing::ExitedWithCode(4),
              "N in the quarlo configuration is too high \\(11\\)\\.  Please set it to an integer "
              "in the range 0 to 10 \\(default 1\\)\\.");
}

}  // namespace
