// The generator of the compiled-in defaults refuses tables that would make a
// wrong or unsearchable C++ table.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::read_file;
using quarlo_test::run_program;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// Runs the real script on a table written into dir and returns its exit status and error output.
// The generated code stays in dir as out.cpp, so the caller must keep dir alive until it has read
// it.
quarlo_test::RunResult generate(const TempDir& dir, const std::string& table) {
  write_file(dir.file("defaults.table"), table);
  return run_program({QUARLO_TEST_PYTHON,
                      std::string(QUARLO_TEST_SOURCE_DIR) + "/scripts/gen_default_knobs.py",
                      dir.file("defaults.table"), dir.file("out.cpp")});
}

// Checks fragments of the generated code rather than compiling it.
TEST(DefaultKnobGenerator, WritesTypedRecordsForAGoodTable) {
  TempDir dir;
  // The ?\? keeps the compiler from seeing a trigraph; the table itself holds two plain question
  // marks. That row also has a second bar, which must stay in the text because only the first one
  // separates.
  const auto result = generate(dir,
                               "# comment\n"
                               "[main]\n"
                               "ALL_DEBUG\n"
                               "ALLOW_X  bool | TRUE\n"
                               "PORT     int range=0..65535 | 96*100+18\n"
                               "RATE     double range=DBL_MIN..DBL_MAX | 0.5\n"
                               "WHERE    string path 0x8000 | $(A)\\b \"q\" ?\?= | x\n"
                               "WIDE     int64 range=INT64_MIN..10 | -3000000000\n"
                               "[set AP_SOUTH_1]\n"
                               "X string | 1\n"
                               "[set AP_SOUTHEAST_1]\n"
                               "X string | 2\n"
                               "[template ROLE:Two]\n"
                               "A=1\n"
                               "\n"
                               "B=2\n"
                               "[end]\n");
  // Stops here on failure, as there may be no out.cpp to read.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string code = read_file(dir.file("out.cpp"));
  // The second number is type plus flags: 0x11 is an int (1) with a range (0x10), and 0x8020 is a
  // string (0) with path (0x20) and the raw 0x8000. 96*100+18 must arrive as 9618.
  for (const char* expected : {
           "{{\"TRUE\", 0x2}, true}",
           "{{\"96*100+18\", 0x11}, 9618, {0, 65535}}",
           "{{\"0.5\", 0x13}, 0.5, {DBL_MIN, DBL_MAX}}",
           "{{\"-3000000000\", 0x14}, INT64_C(-3000000000), {INT64_MIN, INT64_C(10)}}",
           "{\"$(A)\\\\b \\\"q\\\" \\?\\?= | x\", 0x8020}",
           "\"A=1\\n\"\n    \"\\n\"\n    \"B=2\"",
           "{\"ALL_DEBUG\", nullptr}",
       }) {
    EXPECT_NE(code.find(expected), std::string::npos) << expected;
  }
}

// Each table breaks one rule, and the message must name the cause. 2147483648 is one more than an
// int can hold.
TEST(DefaultKnobGenerator, RefusesBrokenTables) {
  struct Case {
    const char* table;
    const char* message;
  } cases[] = {
      {"[main]\nB string | 1\nA string | 2\n", "A must come after B"},
      {"[main]\nname string | 1\nNAME string | 2\n", "NAME must come after name"},
      // Folding to upper case would put AP_SOUTHEAST_1 first; the order folds to lower case.
      {"[main]\nAP_SOUTHEAST_1\nAP_SOUTH_1\n", "AP_SOUTH_1 must come after AP_SOUTHEAST_1"},
      {"[main]\n[set B]\n[set A]\n", "override sets: A must come after B"},
      {"[main]\nS string range=0..1 | x\n", "a string row cannot be ranged"},
      {"[main]\nN int | 2147483648\n", "does not fit an int"},
      {"[main]\nN int range=0..INT64_MAX | 1\n", "does not fit an int"},
      {"[main]\nN number | 1\n", "unknown type for N"},
      {"[main]\nN int sometimes | 1\n", "unknown flag 'sometimes'"},
      {"[main]\nN int\n", "a row with a type needs '| text'"},
      {"N string | 1\n", "a row outside [main] or [set ...]"},
      {"[main]\n[template ROLE:X]\nA=1\n", "template ROLE:X has no [end]"},
      {"[main]\n[template X]\n[end]\n", "a template is named CATEGORY:Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // A fresh directory per case, so that an out.cpp from an earlier case cannot affect the last
    // check.
    TempDir dir;
    const auto result = generate(dir, c.table);
    EXPECT_EQ(result.exit_status, 1);
    // Needed besides the status, because a Python script that dies of an uncaught exception also
    // exits with 1.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // A refused table must leave no output that a build could pick up.
    EXPECT_FALSE(quarlo_test::file_exists(dir.file("out.cpp")));
  }
}

}  // namespace
