/*
 * Checks the readers that hand back a knob's text as a string, a list, a name set or the path of a
 * program. Those for strings, lists and name sets can fill a variable of the caller and return a
 * bool; the program reader returns a C string that the caller frees, or null. Knobs are set with
 * insert_config_knob and read by name. The program tests also change PATH, since that is where a
 * bare program name is looked up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/temp_dir.h"

namespace config_lists_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"MAILER", "NAMED", "NAMES",
                                                 "NO_SUCH_PROGRAM_ANYWHERE", "SHELL_PROGRAM",
                                                 "UNSET_KNOB", "WHERE", "sh"}),
     true);

using namespace quarlo;

// Takes over a malloc'ed result: copies it, frees it and returns the copy. Null becomes "(null)",
// so it can be compared like any other text.
std::string take(char* text) {
  std::string s = text ? text : "(null)";
  free(text);
  return s;
}

TEST(ConfigStrings, IntoCallerStrings) {
  // WHERE refers to HOME_DIR before that is set; the reference is resolved when WHERE is read,
  // giving /h/x.
  insert_config_knob("WHERE", "$(HOME_DIR)/x");
  insert_config_knob("HOME_DIR", "/h");
  std::string out = "old";
  EXPECT_TRUE(config_string_into("WHERE", out, "dflt"));
  EXPECT_EQ(out, "/h/x");
  // False means that the knob is not set, not that out is untouched: it now holds the default, or
  // is emptied when the default is null.
  EXPECT_FALSE(config_string_into("UNSET_KNOB", out, "dflt"));
  EXPECT_EQ(out, "dflt");
  EXPECT_FALSE(config_string_into("UNSET_KNOB", out, nullptr));
  EXPECT_EQ(out, "");
  MyString mine("old");
  EXPECT_TRUE(config_string_into("WHERE", mine, nullptr));
  EXPECT_STREQ(mine.c_str(), "/h/x");
  EXPECT_FALSE(config_string_into("UNSET_KNOB", mine, "d"));
  EXPECT_STREQ(mine.c_str(), "d");
}

TEST(ConfigStrings, EvaluatedInACopyOfTheCallersRecord) {
  jovalin::Jovalin me;
  me.InsertString("Base", "pre");
  insert_config_knob("NAMED", "strcat(Base, \"-x\")");
  std::string out;
  EXPECT_TRUE(config_string_evaluated_into(out, "NAMED", nullptr, &me, nullptr));
  EXPECT_EQ(out, "pre-x");
  EXPECT_EQ(me.LookupExpr("_quarlo_bool"), nullptr);
  // Not a string: false, the raw text kept.
  insert_config_knob("NAMED", "1 + 1");
  EXPECT_FALSE(config_string_evaluated_into(out, "NAMED", nullptr, &me, nullptr));
  EXPECT_EQ(out, "1 + 1");
  EXPECT_FALSE(config_string_evaluated_into(out, "UNSET_KNOB", "d", &me, nullptr));
  EXPECT_EQ(out, "d");
}

TEST(ConfigStrings, ListsInBothCaseModes) {
  // Commas, blanks, tabs and line ends all separate, and empty items are dropped, which leaves
  // Foo, bar, foo and baz.
  insert_config_knob("NAMES", " Foo, bar\tfoo\r\n,,baz ");
  StringList blind;
  blind.append("foo");
  EXPECT_TRUE(config_list_into("NAMES", blind, false));
  EXPECT_EQ(blind.number(), 3);                           // foo bar baz
  // The result tells whether something was added, not whether the knob is set.
  EXPECT_FALSE(config_list_into("NAMES", blind, false));  // nothing new
  StringList exact;
  exact.append("foo");
  EXPECT_TRUE(config_list_into("NAMES", exact, true));
  EXPECT_EQ(exact.number(), 4);  // foo Foo bar baz
  EXPECT_TRUE(exact.hasString("Foo"));
  EXPECT_FALSE(config_list_into("UNSET_KNOB", exact, true));

  jovalin::NameSet names;
  EXPECT_TRUE(config_into_name_set("NAMES", names));
  EXPECT_EQ(names.size(), 3u);  // case-blind: Foo and foo are one
  EXPECT_EQ(names.count("BAZ"), 1u);
  EXPECT_FALSE(config_into_name_set("UNSET_KNOB", names));
}

// Puts PATH back after each test, since setenv changes it for the whole process.
class SystemProgramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    saved_ = path ? path : "";
  }
  void TearDown() override { setenv("PATH", saved_.c_str(), 1); }

  std::string make_program(const std::string& name) {
    const std::string path = dir_ / name;
    quarlo_test::write_file(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  quarlo_test::TempDir dir_;
  std::string saved_;
};

TEST_F(SystemProgramPath, AbsoluteValueStandsAsItIs) {
  insert_config_knob("MAILER", "/opt/mail/bin/send");
  EXPECT_EQ(take(config_system_program_path("MAILER")), "/opt/mail/bin/send");
  EXPECT_EQ(config_system_program_path(""), nullptr);
  EXPECT_EQ(config_system_program_path(nullptr), nullptr);
}

TEST_F(SystemProgramPath, ProgramInASystemDirectoryIsStoredBack) {
  setenv("PATH", "/usr/bin:/bin", 1);
  // No knob named sh is set here, so the name itself is looked up, and /usr/bin comes first in
  // PATH. The path found is then stored under sh, as the plain read shows.
  EXPECT_EQ(take(config_system_program_path("sh")), "/usr/bin/sh");
  EXPECT_EQ(take(config_string("sh")), "/usr/bin/sh");
  insert_config_knob("SHELL_PROGRAM", "sh");
  EXPECT_EQ(take(config_system_program_path("SHELL_PROGRAM")), "/usr/bin/sh");
  EXPECT_EQ(take(config_string("SHELL_PROGRAM")), "/usr/bin/sh");
}

TEST_F(SystemProgramPath, ProgramElsewhereGivesNull) {
  make_program("my_tool");
  setenv("PATH", (dir_.path() + ":/usr/bin").c_str(), 1);
  insert_config_knob("MAILER", "my_tool");
  // PATH leads to my_tool, but its directory is not a system one, so the result is null and the
  // knob keeps its bare name.
  EXPECT_EQ(config_system_program_path("MAILER"), nullptr);
  EXPECT_EQ(take(config_string("MAILER")), "my_tool");
  // A directory that only names a system directory on its way out of it.
  setenv("PATH", ("/usr/bin/../.." + dir_.path()).c_str(), 1);
  // The entry begins with /usr/bin, but its two .. steps lead back to the root and from there to
  // dir_. Comparing only the start of the path would let it through.
  EXPECT_EQ(config_system_program_path("MAILER"), nullptr);
  EXPECT_EQ(config_system_program_path("NO_SUCH_PROGRAM_ANYWHERE"), nullptr);
}

}  // namespace
}  // namespace config_lists_test
