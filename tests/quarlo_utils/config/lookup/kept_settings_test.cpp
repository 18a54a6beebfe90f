#include <gtest/gtest.h>

#include <string>

#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace kept_settings_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests(
         {"KEPT_TEST_FLAG", "KEPT_TEST_NUMBER", "KEPT_TEST_TEXT", "KEPT_TEST_WIDE"}),
     true);

// A kept setting answers what a lookup would after every kind of change:
// a store, a clear, a new subsystem or local name.
TEST(KeptSettings, AnswerAsALookupAfterEveryChange) {
  static quarlo::KeptIntSetting number("KEPT_TEST_NUMBER", 7, 0, 100);
  static quarlo::KeptInt64Setting wide("KEPT_TEST_WIDE", 1LL << 40, 1000, 1LL << 50);
  static quarlo::KeptBoolSetting flag("KEPT_TEST_FLAG", false);
  static quarlo::KeptStringSetting text("KEPT_TEST_TEXT");
  const std::string* value = nullptr;

  EXPECT_EQ(7, number.value());
  EXPECT_EQ(1LL << 40, wide.value());
  EXPECT_FALSE(flag.value());
  EXPECT_FALSE(text.value(value));

  quarlo::insert_config_knob("KEPT_TEST_NUMBER", "42");
  quarlo::insert_config_knob("KEPT_TEST_WIDE", "5000000000");
  quarlo::insert_config_knob("KEPT_TEST_FLAG", "true");
  quarlo::insert_config_knob("KEPT_TEST_TEXT", "example.org");
  EXPECT_EQ(42, number.value());
  EXPECT_EQ(5000000000LL, wide.value());
  EXPECT_TRUE(flag.value());
  ASSERT_TRUE(text.value(value));
  EXPECT_EQ("example.org", *value);

  // Values that only a new subsystem or local name brings, read before
  // the names change.
  quarlo::insert_config_knob("SCHEDD.KEPT_TEST_TEXT", "schedd.example.org");
  quarlo::insert_config_knob("MINE.KEPT_TEST_NUMBER", "3");
  quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_BY_NAME);
  EXPECT_EQ(42, number.value());
  ASSERT_TRUE(text.value(value));
  EXPECT_EQ("example.org", *value);
  quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
  ASSERT_TRUE(text.value(value));
  EXPECT_EQ("schedd.example.org", *value);
  quarlo::get_mySubSystem()->assignLocalName("mine");
  EXPECT_EQ(3, number.value());
  quarlo::get_mySubSystem()->assignLocalName(nullptr);
  EXPECT_EQ(42, number.value());

  quarlo::clear_config_knobs();
  EXPECT_EQ(7, number.value());
  EXPECT_EQ(1LL << 40, wide.value());
  EXPECT_FALSE(flag.value());
  EXPECT_FALSE(text.value(value));
}

}  // namespace
}  // namespace kept_settings_test
