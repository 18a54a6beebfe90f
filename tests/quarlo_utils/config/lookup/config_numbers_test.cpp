/*
 * Checks how knob text becomes an int, an int64 or a double, and which range and default apply.
 * Tests set a knob and read it through an accessor; text_to_config_int64 and text_to_config_double
 * take the text directly and report an error number instead of ending the process. Values an
 * accessor cannot take are listed in kFatalSentences and run one by one in a child process. A
 * typed row in the settings table can replace the caller's range and default, and the last tests
 * attach a row of their own whose values do not fit an int.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"

namespace config_numbers_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"BIG", "D", "N", "UNSET_D", "UNSET_N"}), true);

using namespace quarlo;

bool logged(const quarlo_test::LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// EXPECT_EXIT takes a regular expression, so characters with a meaning there get a backslash: (3
// +) becomes \(3 \+\). In the replacement, $& stands for the character matched.
std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// IntNoTable is the int reader told to leave the settings table out, so the caller's range and
// default hold even for a name with a typed row.
enum class Reader { Int, IntNoTable, Int64, Double };

// Reads knob N (or the named knob) the way each accessor's callers do:
// int 0..10 default 1, int64 -5..5000000000 default 1, double 0..1
// default 0.5.
void read_knob(Reader reader, const char* name) {
  // The values read are thrown away: this is called for the way it ends the process, and wide only
  // gives config_int64 somewhere to write.
  long long wide = 0;
  switch (reader) {
    case Reader::Int: config_int(name, 1, 0, 10); break;
    case Reader::IntNoTable: config_int(name, 1, 0, 10, false); break;
    case Reader::Int64: config_int64(name, &wide, true, 1, true, -5, 5000000000LL); break;
    case Reader::Double: config_double(name, 0.5, 0, 1); break;
  }
}

// A value the accessor cannot take ends the program with exit status 4 and
// one sentence naming the knob, the value and what it should be.
struct FatalSentence {
  Reader reader;
  const char* name;
  const char* value;
  const char* message;
};

// gtest finds this overload by the argument's type and uses it to show the case in its output;
// without it the struct would be printed as raw bytes.
void PrintTo(const FatalSentence& sentence, std::ostream* out) {
  *out << sentence.name << " = " << sentence.value;
}

// The message depends on how far a value gets. 2147483648 does not fit an int and is out of
// bounds, while 5*3 evaluates to 15 and is too high for 0 to 10; the text is quoted, not the 15.
// For int64, a number past 64 bits is too high or too low by its sign. COLLECTOR_PORT takes range
// and default from its row, SEC_DEFAULT_SESSION_DURATION the row's range but the caller's default
// 1. ADSTASH_ES_BUNCH_SIZE is read without the table, so 1000 breaks the caller's limit of 10.
const FatalSentence kFatalSentences[] = {
    {Reader::Int, "N", "2147483648",
     "N in the quarlo configuration is out of bounds for an integer (2147483648).  Please set it "
     "to an integer in the range 0 to 10 (default 1)."},
    {Reader::Int, "N", "99999999999999999999",
     "N in the quarlo configuration is out of bounds for an integer (99999999999999999999).  "
     "Please set it to an integer in the range 0 to 10 (default 1)."},
    {Reader::Int, "N", "3 +",
     "Invalid expression for N (3 +) in quarlo configuration.  Please set it to an integer "
     "expression in the range 0 to 10 (default 1)."},
    {Reader::Int, "N", "\"seven\"",
     "Invalid result (not an integer) for N (\"seven\") in quarlo configuration.  Please set it "
     "to an integer expression in the range 0 to 10 (default 1)."},
    {Reader::Int, "N", "-1",
     "N in the quarlo configuration is too low (-1).  Please set it to an integer in the range 0 "
     "to 10 (default 1)."},
    {Reader::Int, "N", "5*3",
     "N in the quarlo configuration is too high (5*3).  Please set it to an integer in the range "
     "0 to 10 (default 1)."},
    {Reader::Int, "COLLECTOR_PORT", "70000",
     "COLLECTOR_PORT in the quarlo configuration is too high (70000).  Please set it to an "
     "integer in the range 0 to 65535 (default 9618)."},
    {Reader::Int, "SEC_DEFAULT_SESSION_DURATION", "0",
     "SEC_DEFAULT_SESSION_DURATION in the quarlo configuration is too low (0).  Please set it to "
     "an integer in the range 1 to 2147483647 (default 1)."},
    {Reader::IntNoTable, "ADSTASH_ES_BUNCH_SIZE", "1000",
     "ADSTASH_ES_BUNCH_SIZE in the quarlo configuration is too high (1000).  Please set it to "
     "an integer in the range 0 to 10 (default 1)."},
    {Reader::Int64, "N", "99999999999999999999",
     "N in the quarlo configuration is too high (99999999999999999999).  Please set it to an "
     "integer in the range -5 to 5000000000 (default 1)."},
    {Reader::Int64, "N", "-99999999999999999999",
     "N in the quarlo configuration is too low (-99999999999999999999).  Please set it to an "
     "integer in the range -5 to 5000000000 (default 1)."},
    {Reader::Int64, "N", "5000000001",
     "N in the quarlo configuration is too high (5000000001).  Please set it to an integer in "
     "the range -5 to 5000000000 (default 1)."},
    {Reader::Int64, "N", "-6",
     "N in the quarlo configuration is too low (-6).  Please set it to an integer in the range "
     "-5 to 5000000000 (default 1)."},
    {Reader::Int64, "N", "3 +",
     "Invalid expression for N (3 +) in quarlo configuration.  Please set it to an integer "
     "expression in the range -5 to 5000000000 (default 1)."},
    {Reader::Int64, "N", "\"seven\"",
     "Invalid result (not an integer) for N (\"seven\") in quarlo configuration.  Please set it "
     "to an integer expression in the range -5 to 5000000000 (default 1)."},
    {Reader::Double, "D", "nan",
     "Invalid result (not a number) for D (nan) in quarlo configuration.  Please set it to a "
     "numeric expression in the range 0 to 1 (default 0.5)."},
    {Reader::Double, "D", "real(\"NaN\")",
     "Invalid result (not a number) for D (real(\"NaN\")) in quarlo configuration.  Please set "
     "it to a numeric expression in the range 0 to 1 (default 0.5)."},
    {Reader::Double, "D", "\"half\"",
     "Invalid result (not a number) for D (\"half\") in quarlo configuration.  Please set it to "
     "a numeric expression in the range 0 to 1 (default 0.5)."},
    {Reader::Double, "D", "1 *",
     "Invalid expression for D (1 *) in quarlo configuration.  Please set it to a numeric "
     "expression in the range 0 to 1 (default 0.5)."},
    {Reader::Double, "D", "-0.25",
     "D in the quarlo configuration is too low (-0.25).  Please set it to a number in the range "
     "0 to 1 (default 0.5)."},
    {Reader::Double, "D", "1.5",
     "D in the quarlo configuration is too high (1.5).  Please set it to a number in the range 0 "
     "to 1 (default 0.5)."},
};

// Each sentence is a case of its own, so that each death, a program started
// anew under the sanitizers, has its own time limit.
class ConfigFatalSentenceDeathTest : public testing::TestWithParam<FatalSentence> {};

TEST_P(ConfigFatalSentenceDeathTest, ExitsWithTheSentence) {
  const FatalSentence& c = GetParam();
  insert_config_knob(c.name, c.value);
  EXPECT_EXIT(read_knob(c.reader, c.name), testing::ExitedWithCode(4), escaped(c.message))
      << c.value;
}

// Cases are numbered by their place in kFatalSentences, so a row put in the middle renumbers the
// tests after it.
INSTANTIATE_TEST_SUITE_P(Knobs, ConfigFatalSentenceDeathTest, testing::ValuesIn(kFatalSentences));

TEST(ConfigNumbersDeathTest, ANullNameIsAnAssertion) {
  EXPECT_EXIT(config_int(nullptr, 1), testing::ExitedWithCode(4), "Assertion ERROR on \\(name\\)");
  EXPECT_EXIT(config_double(nullptr, 1, 0, 2), testing::ExitedWithCode(4),
              "Assertion ERROR on \\(name\\)");
}

TEST(ConfigNumbers, ValuesThatRead) {
  insert_config_knob("N", "5*1024");
  EXPECT_EQ(config_int("N", 0, 0, 10000), 5120);
  insert_config_knob("N", " 42 ");
  EXPECT_EQ(config_int("N", 0, 0, 100), 42);
  // One more than INT_MAX: the int reader ends the process on this text, while the int64 one takes
  // it within 0 to 2^40.
  insert_config_knob("N", "2147483648");
  long long wide = 0;
  EXPECT_TRUE(config_int64("N", &wide, true, 0, true, 0, 1LL << 40));
  EXPECT_EQ(wide, 2147483648LL);
  insert_config_knob("D", "1/4.0");
  EXPECT_DOUBLE_EQ(config_double("D", 0, 0, 1), 0.25);
  // An unranged int row replaces the caller's 0..10 by the whole int range.
  insert_config_knob("ADSTASH_ES_BUNCH_SIZE", "1000");
  EXPECT_EQ(config_int("ADSTASH_ES_BUNCH_SIZE", 5, 0, 10), 1000);
  // The caller's default, unchecked, when nothing is set; a double row's
  // text answers for it.
  EXPECT_DOUBLE_EQ(config_double("UNSET_D", 5.0, 0, 1), 5.0);
  EXPECT_DOUBLE_EQ(config_double("DEFAULT_PRIO_FACTOR", 1, 0, 1e9), 1000);
}

TEST(ConfigNumbers, TextToNumber) {
  // A fraction is cut off, not refused: 2.9 gives 2. "Other + 1" parses, but Other has no value
  // without a record, hence error 2.
  const struct {
    const char* text;
    bool ok;
    long long value;
    // 1 when the text does not parse, 2 when it parses but gives no number. It is compared only
    // for texts that fail, so the zeros are not checked.
    int error;
  } cases[] = {
      {"12", true, 12, 0},        {"-7  ", true, -7, 0}, {"5*1024", true, 5120, 0},
      {"0x10", true, 16, 0},      {"(3 +", false, 0, 1}, {"\"x\"", false, 0, 2},
      {"Other + 1", false, 0, 2}, {"2.9", true, 2, 0},
  };
  for (const auto& c : cases) {
    long long value = 0;
    int error = 0;
    EXPECT_EQ(text_to_config_int64(c.text, &value, nullptr, nullptr, nullptr, &error), c.ok)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  jovalin::Jovalin me;
  me.InsertInt("Cpus", 4);
  long long value = 0;
  int error = 0;
  // The record supplies Cpus, so 4 * 2 gives 8. The name Scratch is passed along with the
  // expression and must not be left in the record.
  EXPECT_TRUE(text_to_config_int64("Cpus * 2", &value, &me, nullptr, "Scratch", &error));
  EXPECT_EQ(value, 8);
  EXPECT_EQ(me.LookupExpr("Scratch"), nullptr);
  double real = 0;
  EXPECT_TRUE(text_to_config_double("Cpus / 8.0", &real, &me, nullptr, nullptr, &error));
  EXPECT_DOUBLE_EQ(real, 0.5);
  EXPECT_FALSE(text_to_config_double("nan", &real, nullptr, nullptr, nullptr, &error));
  EXPECT_EQ(error, 2);
}

TEST(ConfigNumbers, CheckedFormsReportWhetherSet) {
  int out = -1;
  // The third argument says whether the default goes into out for an unset knob: without it -1
  // stays, with it 9 is stored. The result is false either way.
  EXPECT_FALSE(config_int_checked("UNSET_N", &out, false, 9, true, 0, 10));
  EXPECT_EQ(out, -1);
  EXPECT_FALSE(config_int_checked("UNSET_N", &out, true, 9, true, 0, 10));
  EXPECT_EQ(out, 9);
  // A compiled-in int row forces its default in.
  out = -1;
  insert_config_knob("COLLECTOR_PORT", "");
  // 9618 is stored although the caller asks for no default, and the caller's own 9 is not used.
  EXPECT_FALSE(config_int_checked("COLLECTOR_PORT", &out, false, 9, false, 0, 10));
  EXPECT_EQ(out, 9618);
  long long wide = -1;
  EXPECT_FALSE(config_int64("UNSET_N", &wide, false, 9, true, 0, 10));
  EXPECT_EQ(wide, -1);
}

// A typed row without a default text gives its range, never a default: each
// reader keeps its own (the cookie refresh 3600 s, a daemon's sessions a day).
TEST(ConfigNumbers, ATypedRowWithoutTextKeepsEachReadersDefault) {
  EXPECT_EQ(config_int("SEC_DEFAULT_SESSION_DURATION", 3600), 3600);
  EXPECT_EQ(config_int("SEC_DEFAULT_SESSION_DURATION", 86400), 86400);
  int out = -1;
  EXPECT_FALSE(config_int_checked("SEC_DEFAULT_SESSION_DURATION", &out, false, 0, false, 0, 0));
  EXPECT_EQ(out, -1);
  insert_config_knob("SEC_DEFAULT_SESSION_DURATION", "10");
  // A set value wins over the reader's default; 10 fits the row's range, which starts at 1.
  EXPECT_EQ(config_int("SEC_DEFAULT_SESSION_DURATION", 3600), 10);
  clear_config_knobs();
}

// An int64 row read through the 32-bit accessor.
TEST(ConfigNumbers, Int64RowReadAsInt) {
  quarlo_test::LogCapture log;
  insert_config_knob("EVENT_LOG_MAX_SIZE", "2000000");
  // 2000000 passes despite the caller's 0 to 10, as the row's range replaces it. Reading an int64
  // row as an int is allowed but logged.
  EXPECT_EQ(config_int("EVENT_LOG_MAX_SIZE", 0, 0, 10), 2000000);
  EXPECT_TRUE(logged(log, "Warning - long param EVENT_LOG_MAX_SIZE fetched as integer"));
  // Drops the warning from the int read, so that the last check sees only what config_int64 logs.
  log.clear();
  long long wide = 0;
  config_int64("EVENT_LOG_MAX_SIZE", &wide, true, 0, true, 0, 10);
  EXPECT_EQ(wide, 2000000);
  EXPECT_FALSE(logged(log, "Warning - long param EVENT_LOG_MAX_SIZE fetched as integer"));
}

// Rows of our own, attached in place of the compiled-in ones.
const DefaultKnobRangedInt64Value kBigValue = {
    {"5000000000", DEFAULT_KNOB_INT64 | DEFAULT_KNOB_RANGED}, 5000000000LL, {-10, 6000000000LL}};
const DefaultKnobRow kOwnRows[] = {{"BIG", &kBigValue.head}};

// Points the knob table's default view at kOwnRows, with no sets, so that BIG is the one row in
// it. The array is static, so the view can keep the pointer after this returns. A test that relies
// on BIG's row calls this before its first read.
void attach_own_rows() {
  DefaultKnobView* view = config_knob_table().default_view;
  view->rows = kOwnRows;
  view->count = 1;
  view->sets = nullptr;
  view->set_count = 0;
}

TEST(ConfigNumbers, Int64DefaultTruncatedForInt) {
  attach_own_rows();
  quarlo_test::LogCapture log;
  insert_config_knob("BIG", "7");
  // 7 passes despite the caller's 0 to 5 because the row allows -10 to 6000000000. The truncation
  // logged is that of the default: 5000000000 does not fit an int.
  EXPECT_EQ(config_int("BIG", 0, 0, 5), 7);
  EXPECT_TRUE(logged(log, "Error - long param BIG was fetched as integer and truncated"));
  long long wide = 0;
  insert_config_knob("BIG", "");
  EXPECT_FALSE(config_int64("BIG", &wide, false, 0, false, 0, 0));
  EXPECT_EQ(wide, INT_MAX);  // the clamped 32-bit default, widened back
  clear_config_knobs();
}

TEST(ConfigNumbersDeathTest, Int64RowRangesClampForInt) {
  attach_own_rows();
  insert_config_knob("BIG", "3 +");
  // For the int reader the upper limit 6000000000 is clamped to 2147483647, while -10 fits and
  // stays.
  EXPECT_EXIT(config_int("BIG", 0, 0, 5), testing::ExitedWithCode(4),
              escaped("Invalid expression for BIG (3 +) in quarlo configuration.  Please set it "
                      "to an integer expression in the range -10 to 2147483647 (default "
                      "2147483647)."));
  // The int64 reader keeps 6000000000 as its limit, yet its default is the same clamped
  // 2147483647.
  EXPECT_EXIT(read_knob(Reader::Int64, "BIG"), testing::ExitedWithCode(4),
              escaped("Invalid expression for BIG (3 +) in quarlo configuration.  Please set it "
                      "to an integer expression in the range -10 to 6000000000 (default "
                      "2147483647)."));
}

}  // namespace
}  // namespace config_numbers_test
