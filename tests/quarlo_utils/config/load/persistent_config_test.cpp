// Persistent settings written beside a top-level file and runtime settings
// kept in memory, and how the next load applies them.
#include "quarlo_utils/config/load/persistent_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <string>

#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/config_load_world.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace {

using quarlo_test::file_exists;
using quarlo_test::read_file;
using quarlo_test::write_file;

std::string knob(const char* name) {
  // What the load put in the table, whether the name has a row or not.
  OwnedCString value(config_string_any(name));
  return value ? value.get() : "<unset>";
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Passes heap copies and does not free them: ownership goes with the call. A null stays null,
// which the tests use to remove an admin's settings.
int set_persistent(const char* admin, const char* config) {
  return set_persistent_config(admin ? strdup(admin) : nullptr, config ? strdup(config) : nullptr);
}
int set_runtime(const char* admin, const char* config) {
  return record_runtime_setting(admin ? strdup(admin) : nullptr, config ? strdup(config) : nullptr);
}

// Runs with both kinds of setting enabled and with X and Y set to "file" in the global source, so
// a knob that reads "file" was overridden by neither kind.
class PersistentConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(persist.c_str(), 0755), 0);
    world.use_global(
        "ENABLE_PERSISTENT_CONFIG = true\nENABLE_RUNTIME_CONFIG = true\n"
        "PERSISTENT_CONFIG_DIR = " +
        persist + "\nX = file\nY = file\n");
    ASSERT_TRUE(load_config(0));
    // The load works out this path; an admin's own file is this name plus a dot and the admin.
    ASSERT_EQ(std::string(persistent_config_path()), top);
  }

  // Members are initialised in the order they are declared: persist needs world, and top needs
  // persist.
  quarlo_test::ConfigLoadWorld world;
  const std::string persist = world.dir / "persist";
  const std::string top = persist + "/.config.TOOL";
};

using PersistentConfigDeath = PersistentConfig;

TEST_F(PersistentConfig, AdminFilesAndTheTopLevelListFollowEachSetting) {
  ASSERT_EQ(set_persistent("alice", "X = 1"), 0);
  EXPECT_EQ(read_file(top + ".alice"), "X = 1");
  EXPECT_EQ(read_file(top), "RUNTIME_CONFIG_ADMIN = alice\n");

  // Replacing alice's text leaves the list file as it was.
  const ino_t list_inode = inode_of(top);
  ASSERT_EQ(set_persistent("alice", "X = 2\nY = 3\n"), 0);
  EXPECT_EQ(read_file(top + ".alice"), "X = 2\nY = 3\n");
  // A list written under another name and renamed into place would have a new inode; the same one
  // means that alice, already listed, caused no such replacement.
  EXPECT_EQ(inode_of(top), list_inode);

  ASSERT_EQ(set_persistent("bob", "Z = 4"), 0);
  EXPECT_EQ(read_file(top), "RUNTIME_CONFIG_ADMIN = alice, bob\n");

  // An empty text and a null one both remove the admin's file and name. When bob, the last name,
  // goes, the list file goes too.
  ASSERT_EQ(set_persistent("alice", ""), 0);
  EXPECT_FALSE(file_exists(top + ".alice"));
  EXPECT_EQ(read_file(top), "RUNTIME_CONFIG_ADMIN = bob\n");
  ASSERT_EQ(set_persistent("bob", nullptr), 0);
  EXPECT_FALSE(file_exists(top + ".bob"));
  EXPECT_FALSE(file_exists(top));
  EXPECT_FALSE(file_exists(top + ".tmp"));
}

TEST_F(PersistentConfig, LoadsApplyPersistentThenRuntimeSettingsOverTheFiles) {
  ASSERT_EQ(set_persistent("alice", "X = persistent\nY = persistent\n"), 0);
  ASSERT_EQ(set_runtime("a", "Y = runtime"), 0);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("X"), "persistent");
  EXPECT_EQ(knob("Y"), "runtime");

  // A fresh start finds the admins through the top-level file.
  reset_persistent_config_for_tests();
  reset_config_load_for_tests();
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("X"), "persistent");
  // Y has lost its runtime value, which lived in memory, and falls back to the one in alice's
  // file.
  EXPECT_EQ(knob("Y"), "persistent");
}

TEST_F(PersistentConfig, RuntimeSettingsAreReplacedAndRemovedByAdmin) {
  ASSERT_EQ(set_runtime("a", "X = from_a"), 0);
  ASSERT_EQ(set_runtime("b", "Y = from_b"), 0);
  ASSERT_EQ(set_runtime("a", "X = again_a"), 0);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("X"), "again_a");
  ASSERT_EQ(set_runtime("a", nullptr), 0);
  // Removing an admin who has no settings counts as success, whereas a missing or empty name with
  // a text gives -1.
  ASSERT_EQ(set_runtime("nobody", nullptr), 0);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("X"), "file");
  EXPECT_EQ(knob("Y"), "from_b");
  EXPECT_EQ(set_runtime(nullptr, "X = 1"), -1);
  EXPECT_EQ(set_runtime("", "X = 1"), -1);
}

TEST_F(PersistentConfig, UnsafeAdminNamesAreRefused) {
  // An admin name becomes part of a file name and an entry in a comma-separated list, so
  // separators of both kinds are refused. The literal with \x01 is split in two because a hex
  // escape takes every hex digit that follows: \x01b would be the single character 0x1b.
  const char* const names[] = {"../escape",
                               "a/b",
                               "a\\b",
                               "a b",
                               "a,b",
                               "a\tb",
                               ".hidden",
                               "a\x01"
                               "b",
                               "a\nb"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    quarlo_test::LogCapture log;
    EXPECT_EQ(set_persistent(name, "X = 1"), -1);
    // The log line ends where a newline in the name begins.
    const std::string shown = std::string(name).substr(0, std::string(name).find('\n'));
    EXPECT_TRUE(log.has_line_containing("set_persistent_config(): refusing admin name \"" + shown));
  }
  EXPECT_EQ(set_persistent("", "X = 1"), -1);
  EXPECT_FALSE(file_exists(top));
  EXPECT_FALSE(file_exists(world.dir / "escape"));
}

TEST_F(PersistentConfig, TextsThatDoNotParseAreRefused) {
  quarlo_test::LogCapture log;
  EXPECT_EQ(set_persistent("alice", "X = 1\nthis is no statement\n"), -1);
  EXPECT_TRUE(
      log.has_line_containing("set_persistent_config(): refusing the configuration of admin alice, "
                              "which does not parse"));
  EXPECT_FALSE(file_exists(top + ".alice"));
  EXPECT_EQ(set_persistent("alice", "include command : /bin/echo X = 1 |\n"), -1);
  EXPECT_EQ(set_runtime("a", "X = 1\nnot a statement"), -1);
  EXPECT_TRUE(
      log.has_line_containing("record_runtime_setting(): refusing the configuration of admin a, "
                              "which does not parse: line 2"));
  // The refused runtime text must not have been kept, or this load would run into it.
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("X"), "file");
}

TEST_F(PersistentConfig, ADirectoryInPlaceOfTheTemporaryFileFailsTheWrite) {
  // A directory under the temporary name makes creating that file fail with EEXIST, which is 17.
  // The admin file and the list are not written after that, so neither exists at the end.
  ASSERT_EQ(mkdir((top + ".alice.tmp").c_str(), 0755), 0);
  quarlo_test::LogCapture log;
  EXPECT_EQ(set_persistent("alice", "X = 1"), -1);
  EXPECT_TRUE(log.has_line_containing("safe_open_wrapper(" + top +
                                      ".alice.tmp) returned -1 'File exists' "
                                      "(errno 17) in set_persistent_config()"));
  EXPECT_FALSE(file_exists(top + ".alice"));
  EXPECT_FALSE(file_exists(top));
}

TEST_F(PersistentConfig, AFullDiskFailsTheWriteAndKeepsTheOldFiles) {
  ASSERT_EQ(set_persistent("alice", "X = old"), 0);
  // Files may not grow past 64 bytes in the child: the new text cannot be
  // written whole.
  const std::string text = "X = " + std::string(200, 'n') + "\n";
  // The size limit holds for a whole process, so it is set in a child; in the parent it would also
  // stop later writes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write fails with an error instead, and set_persistent can return -1. The text is 4 + 200
    // + 1 = 205 bytes, well over 64.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit runs no destructors, so the child does not clean up the world the parent still uses.
    // Status 0 means the setting was refused as expected.
    _exit(set_persistent("alice", text.c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(top + ".alice"), "X = old");
  EXPECT_FALSE(file_exists(top + ".alice.tmp"));
  EXPECT_EQ(read_file(top), "RUNTIME_CONFIG_ADMIN = alice\n");
}

TEST(PersistentConfigOff, SettingsAreRefusedWhileDisabled) {
  quarlo_test::ConfigLoadWorld world;
  world.use_global("");
  ASSERT_TRUE(load_config(0));
  quarlo_test::LogCapture log;
  EXPECT_EQ(set_persistent("alice", "X = 1"), -1);
  EXPECT_TRUE(log.has_line_containing(
      "set_persistent_config(): ENABLE_PERSISTENT_CONFIG is false. Not setting "
      "persistent config file param: Name = alice, Value = X = 1"));
  EXPECT_EQ(set_runtime("a", "X = 1"), -1);
}

TEST(PersistentConfigOff, NoPlaceForTheFilesEndsADaemon) {
  quarlo_test::ConfigLoadWorld world;
  world.use_global("ENABLE_PERSISTENT_CONFIG = true\n");
  // The subsystem is made SCHEDD before the load, since its name turns up in the message as
  // SCHEDD_CONFIG.
  get_mySubSystem()->assignName("SCHEDD");
  get_mySubSystem()->setTypeByName("SCHEDD");
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
              "^Quarlo error: ENABLE_PERSISTENT_CONFIG is TRUE, but neither SCHEDD_CONFIG nor "
              "PERSISTENT_CONFIG_DIR is specified in the configuration file\n$");
}

TEST_F(PersistentConfigDeath, ADamagedPersistentFileEndsTheNextLoad) {
  ASSERT_EQ(set_persistent("alice", "X = 1"), 0);
  // Written straight to the file, past the parse check in set_persistent_config(), so that the
  // load is the first to meet the bad line.
  write_file(top + ".alice", "X = 1\ndamaged line\n");
  quarlo_test::LogCapture log;
  // The empty pattern matches any stderr; the reason is looked for in the log, where the child
  // process leaves it.
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(
      log.has_line_containing("Configuration Error Line 2 \"damaged line\" has no '=' or "
                              "':'; a setting is written NAME = VALUE while reading  "
                              "persistent config source: " +
                              top + ".alice"));
}

TEST_F(PersistentConfigDeath, ARuntimeSettingThatFailsAtLoadEndsIt) {
  // Valid on its own, an error line once the files define the knob.
  ASSERT_EQ(set_runtime("a", "X = 2\nif defined Y\nerror : refused here\nendif\n"), 0);
  quarlo_test::LogCapture log;
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(log.has_line_containing(
      "Configuration Error parsing runtime[0] name 'a', at line 3 in config: "));
}

}  // namespace
}  // namespace quarlo
