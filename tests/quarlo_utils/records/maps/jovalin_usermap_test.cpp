/*
 * Exercises the named user maps, which are process-wide and reached through free functions.
 * Settings list the map names and give each map's text or file, configure_user_maps loads them and
 * returns how many are in place, and map_through_user_map looks up an input under "name" or
 * "name.method". Since maps and settings outlive a test, the fixture clears them and the
 * configuration test prunes its own maps at the end. Whether a file was read again is judged from
 * the log lines and from the changed answers.
 */
#include "quarlo_utils/records/maps/jovalin_usermap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/config_load_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

using quarlo_test::LogCapture;
using quarlo_test::TempDir;
using quarlo_test::write_file;

class UserMapTest : public ::testing::Test {
 protected:
  // The subsystem is set because its name is the prefix of the setting read here,
  // SCHEDD_JOVALIN_USER_MAP_NAMES. Pruning with null keeps no map.
  void SetUp() override {
    clear_config_knobs();
    prune_user_maps(nullptr);
    replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
  }
  void TearDown() override { prune_user_maps(nullptr); }

  static int loads(const LogCapture& log, const std::string& name) {
    // The closing quote is part of the prefix, so counting "m" does not also count a map whose
    // name merely starts with m.
    const std::string prefix = "Loading jovalin userMap '" + name + "'";
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static std::string through(const char* map, const char* input) {
    MyString out;
    if (!map_through_user_map(map, input, out)) return "<none>";
    return out.c_str();
  }
  // Sets a file's modification time to the given second and nanosecond.
  static void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
    // The first element is the access time and the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir;
};

TEST_F(UserMapTest, LookupBeforeAnyMapIsFalse) {
  MyString out("kept");
  EXPECT_FALSE(map_through_user_map("mymap", "x", out));
  EXPECT_STREQ(out.c_str(), "kept");
  EXPECT_EQ(drop_user_map("mymap"), 0);
}

TEST_F(UserMapTest, NamesWithoutSettingsAreSkipped) {
  // Both names are listed but b has neither data nor a file, so it is left out of the count and
  // does not stop a from loading.
  insert_config_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", "a, b");
  insert_config_knob("JOVALIN_USER_MAPDATA_a", "* alice bob\n");
  EXPECT_EQ(configure_user_maps(), 1);
  EXPECT_EQ(through("a", "alice"), "bob");
  EXPECT_EQ(through("b", "alice"), "<none>");
}

TEST_F(UserMapTest, LookupTextsChooseMapAndMethod) {
  ASSERT_EQ(install_user_map_text("mymap", "GSI alice gsi\n* alice star\n\"\" alice empty\n"), 0);
  // An empty method field makes a comment line, so "mymap." finds nothing.
  EXPECT_EQ(through("mymap.GSI", "alice"), "gsi");
  // A lookup without a method uses the * lines. They are no fallback for a named method: "MyMap.x"
  // finds nothing although * has alice. Map names and methods both ignore case.
  EXPECT_EQ(through("mymap", "alice"), "star");
  EXPECT_EQ(through("mymap.", "alice"), "<none>");
  EXPECT_EQ(through("MyMap.x", "alice"), "<none>");
  EXPECT_EQ(through("MyMap.gsi", "alice"), "gsi");
  EXPECT_EQ(through("other.GSI", "alice"), "<none>");
  EXPECT_EQ(drop_user_map("MYMAP"), 1);
  EXPECT_EQ(through("mymap.GSI", "alice"), "<none>");
}

TEST_F(UserMapTest, FileMapsReloadOnlyWhenTheFileChanges) {
  const std::string path = dir / "m.map";
  write_file(path, "* alice one\n");
  // Explicit times let the test decide what counts as a change without sleeping between writes.
  set_mtime(path, 1700000000, 100);
  insert_config_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", "m");
  insert_config_knob("JOVALIN_USER_MAPFILE_m", path.c_str());

  LogCapture log;
  EXPECT_EQ(configure_user_maps(), 1);
  // Nothing changed since the first call, so the map is counted as present but not loaded again;
  // the log keeps a single load line.
  EXPECT_EQ(configure_user_maps(), 1);
  EXPECT_EQ(loads(log, "m"), 1);
  EXPECT_EQ(log.lines().front(), "Loading jovalin userMap 'm' ts=1700000000 from " + path);
  EXPECT_EQ(through("m", "alice"), "one");

  // A new modification time reloads it.
  write_file(path, "* alice two\n");
  set_mtime(path, 1700000100, 100);
  configure_user_maps();
  EXPECT_EQ(loads(log, "m"), 2);
  EXPECT_EQ(through("m", "alice"), "two");

  // Rewritten within the same second, same size: the nanoseconds tell.
  write_file(path, "* alice six\n");
  set_mtime(path, 1700000100, 200);
  configure_user_maps();
  EXPECT_EQ(loads(log, "m"), 3);
  EXPECT_EQ(through("m", "alice"), "six");

  // Removed: the old mappings must not stay.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Clears the earlier load messages, so that the lines searched below come from the failed
  // reload.
  log.clear();
  EXPECT_EQ(configure_user_maps(), 0);
  EXPECT_EQ(through("m", "alice"), "<none>");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "PARSE ERROR -1 in jovalin userMap 'm' from file " + path),
            lines.end());

  // Back again: the next reconfiguration loads it.
  write_file(path, "* alice back\n");
  // No time is set here: the map was dropped when its file was missing, so the file is loaded
  // whatever time it carries.
  EXPECT_EQ(configure_user_maps(), 1);
  EXPECT_EQ(through("m", "alice"), "back");
}

TEST_F(UserMapTest, NamesLeavingTheSettingDropTheirMaps) {
  insert_config_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", "a b");
  insert_config_knob("JOVALIN_USER_MAPDATA_a", "* x a\n");
  insert_config_knob("JOVALIN_USER_MAPDATA_b", "* x b\n");
  EXPECT_EQ(configure_user_maps(), 2);
  // Names are compared without case, so "B" keeps the map configured as b, while a is dropped
  // because it is no longer listed.
  insert_config_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", "B");
  EXPECT_EQ(configure_user_maps(), 1);
  EXPECT_EQ(through("a", "x"), "<none>");
  EXPECT_EQ(through("b", "x"), "b");
  config_put_knob("SCHEDD_JOVALIN_USER_MAP_NAMES", nullptr);
  EXPECT_EQ(configure_user_maps(), 0);
  EXPECT_EQ(through("b", "x"), "<none>");
}

TEST(UserMapLoadTest, ConfigurationLoadNamesTheMaps) {
  quarlo_test::ConfigLoadWorld world;
  replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_SCHEDD);
  const std::string map_path = world.dir / "users.map";
  write_file(map_path, "GSI /^CN=(\\w+)$/ \\1@example\n");
  world.use_global(
      "SCHEDD_JOVALIN_USER_MAP_NAMES = users\nJOVALIN_USER_MAPFILE_users = " + map_path + "\n");
  // The settings must be loaded first, as configure_user_maps takes the map names from them. The
  // regex in the file then captures ann from "CN=ann", and \1@example becomes ann@example.
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(configure_user_maps(), 1);
  MyString out;
  EXPECT_TRUE(map_through_user_map("users.GSI", "CN=ann", out));
  EXPECT_STREQ(out.c_str(), "ann@example");
  prune_user_maps(nullptr);
}

}  // namespace
}  // namespace quarlo
