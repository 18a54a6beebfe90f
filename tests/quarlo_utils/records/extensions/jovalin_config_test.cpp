/*
 * Checks that configure_jovalin_support carries the settings over into state that belongs to the
 * whole process: lenient evaluation, expression caching, the function table, user libraries and
 * user maps. The fixture tests set knobs, configure, then look at the effect through a getter, the
 * captured log or an evaluated expression. Since that state outlives a test, the fixture resets it
 * on both sides. The last test goes through load_config and a map file on disk, outside the
 * fixture, and resets for itself.
 */
#include "quarlo_utils/records/extensions/jovalin_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/support/lenient_semantics.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/config_load_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::LogCapture;
using quarlo_test::write_file;

// The printed value of text evaluated in an empty record; "!" first when
// evaluation failed.
std::string Evaluate(const std::string& text) {
  jovalin::JovalinParser parser;
  std::unique_ptr<jovalin::ExprTree> tree(parser.ParseExprString(text, true));
  // A text that does not parse gives a marker no printed value looks like, so a mistyped
  // expression fails its comparison instead of passing a null tree on.
  if (!tree) return "<no parse>";
  jovalin::Jovalin record;
  jovalin::Value value;
  const bool ok = record.ComputeExpr(tree.get(), value);
  std::string printed;
  jovalin::JovalinUnParser().UnparseValue(printed, value);
  return (ok ? "" : "!") + printed;
}

class JovalinSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_config_knobs();
    prune_user_maps(nullptr);
    replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
    reset_jovalin_support_for_tests();
  }
  void TearDown() override {
    clear_config_knobs();
    prune_user_maps(nullptr);
    reset_jovalin_support_for_tests();
    // Configuring with the strict setting unset switches lenient evaluation on, and tests that
    // follow in the same process would inherit it.
    jovalin::Jovalin::SetLenientSemantics(false);
  }
};

TEST_F(JovalinSupportTest, StrictSettingTurnsLenientEvaluationOff) {
  // Starting from strict means the first expectation holds only if configuring switched the mode
  // itself.
  jovalin::Jovalin::SetLenientSemantics(false);
  configure_jovalin_support();
  EXPECT_TRUE(jovalin::LenientSemanticsOn()) << "unset means lenient";
  insert_config_knob("STRICT_JOVALIN_EVALUATION", "true");
  configure_jovalin_support();
  EXPECT_FALSE(jovalin::LenientSemanticsOn());
  insert_config_knob("STRICT_JOVALIN_EVALUATION", "false");
  configure_jovalin_support();
  EXPECT_TRUE(jovalin::LenientSemanticsOn());
}

TEST_F(JovalinSupportTest, CachingFollowsTheSettingAtEveryCall) {
  // The values alternate between on and off, so each call after the first has to change the flag;
  // a setting read only once would fail at "false".
  for (const char* setting : {"true", "false", "TRUE", "0"}) {
    SCOPED_TRACE(setting);
    insert_config_knob("ENABLE_JOVALIN_CACHING", setting);
    configure_jovalin_support();
    const bool expected = setting[0] == 't' || setting[0] == 'T';
    EXPECT_EQ(jovalin::Jovalin::ExprCachingEnabled(), expected);
  }
}

TEST_F(JovalinSupportTest, FailedLibrariesAreTriedAndLoggedAtEveryLoad) {
  LogCapture log;
  insert_config_knob("JOVALIN_USER_LIBS", "/opt/lib/first.so, /opt/lib/second.so");
  configure_jovalin_support();
  configure_jovalin_support();
  // Two calls with two paths: each path must be reported once per call, hence 2.
  for (const char* path : {"/opt/lib/first.so", "/opt/lib/second.so"}) {
    EXPECT_EQ(log.count_containing(std::string("Failed to load Jovalin user library ") + path +
                                   ": Shared library support not available."),
              2)
        << path;
  }
  EXPECT_TRUE(loaded_user_libraries().isEmpty());
}

TEST_F(JovalinSupportTest, PythonLibraryOnlyWithModules) {
  LogCapture log;
  insert_config_knob("JOVALIN_USER_PYTHON_LIB", "/opt/lib/python.so");
  configure_jovalin_support();
  // The library path itself contains "python", so a load attempt that logged the path would be
  // counted here.
  EXPECT_EQ(log.count_containing("python"), 0);
  insert_config_knob("JOVALIN_USER_PYTHON_MODULES", "mymodule");
  configure_jovalin_support();
  EXPECT_EQ(log.count_containing("Failed to load Jovalin user python library /opt/lib/python.so: "
                                 "Shared library support not available."),
            1);
  EXPECT_TRUE(loaded_user_libraries().isEmpty());
}

TEST_F(JovalinSupportTest, RegistersOnceAndFunctionsOutliveTheSettings) {
  insert_config_knob("JOVALIN_USER_LIBS", "/opt/lib/x.so");
  configure_jovalin_support();
  EXPECT_EQ(Evaluate(R"(split("a,b"))"), R"({ "a","b" })");
  // Taken after the first call; the second, with the knobs cleared, may neither add to the table
  // nor take from it.
  const size_t size = jovalin::FunctionCall::FunctionTable().size();
  clear_config_knobs();
  configure_jovalin_support();
  EXPECT_EQ(jovalin::FunctionCall::FunctionTable().size(), size);
  EXPECT_EQ(Evaluate(R"(stringListSize("a,b,c"))"), "3");
  EXPECT_EQ(jovalin::ExprTree::GetDebugPrinter(), &jovalin_trace_to_log);
}

TEST_F(JovalinSupportTest, UserMapsAreConfigured) {
  // One setting lists the map names; the text of a map comes from a setting ending in its name,
  // inline here and from a file in the load test.
  insert_config_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", "m");
  insert_config_knob("JOVALIN_USER_MAPDATA_m", "* alice alice_u\n");
  configure_jovalin_support();
  EXPECT_EQ(Evaluate(R"(userMap("m", "alice"))"), R"("alice_u")");
}

TEST_F(JovalinSupportTest, TraceLinesReachTheLogAtFullDebug) {
  configure_jovalin_support();
  LogCapture log;
  EXPECT_EQ(Evaluate(R"(debug(splitusername("a@b")))"), R"({ "a","b" })");
  EXPECT_TRUE(log.has_line_containing("Jovalin debug: splitusername(\"a@b\") --> SLIST"));
  log.clear();
  // Not at the default level: the trace goes to D_FULLDEBUG only.
  DebugOutputConfig row;
  quarlo_test::TempDir dir;
  row.path = dir / "log";
  // All categories are on at their basic level and none at the verbose one, so a line logged as
  // D_FULLDEBUG must stay out of this file.
  row.categories = ~0u;
  row.verbose_categories = 0;
  dprintf_install_outputs(&row, 1);
  Evaluate(R"(debug(split("x")))");
  dprintf_install_outputs(nullptr, 0);
  EXPECT_EQ(quarlo_test::read_file(row.path).find("Jovalin debug"), std::string::npos);
}

// The whole configuration load ends by configuring the record language.
TEST(JovalinSupportLoadTest, EveryLoadAppliesTheSettingsAndMaps) {
  quarlo_test::ConfigLoadWorld world;
  reset_jovalin_support_for_tests();
  jovalin::Jovalin::SetLenientSemantics(true);
  replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
  const std::string map_path = world.dir / "users.map";
  write_file(map_path, "* alice alice_one\n");
  // Fixed file times, 100 seconds apart between the two versions, make the rewritten map look
  // changed to a reload that compares times, however quickly the writes follow each other. They
  // are set after each write because writing stamps the file with the current time.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, map_path.c_str(), old_times, 0), 0);
  world.use_global(
      "STRICT_JOVALIN_EVALUATION = true\n"
      "SCHEDD_JOVALIN_USER_MAP_NAMES = m\n"
      "JOVALIN_USER_MAPFILE_m = " +
      map_path + "\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_FALSE(jovalin::LenientSemanticsOn());
  EXPECT_EQ(Evaluate(R"(userMap("m", "alice"))"), R"("alice_one")");

  write_file(map_path, "* alice alice_two\n");
  const struct timespec new_times[2] = {{1000000100, 0}, {1000000100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, map_path.c_str(), new_times, 0), 0);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(Evaluate(R"(userMap("m", "alice"))"), R"("alice_two")");
  prune_user_maps(nullptr);
  reset_jovalin_support_for_tests();
  jovalin::Jovalin::SetLenientSemantics(false);
}

}  // namespace
}  // namespace quarlo
