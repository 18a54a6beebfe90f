// Whole configuration loads over temporary files: the global source and how
// it is found, local directories and files, the user's file, environment
// overrides, AUTO_USE templates, the final checks and reloads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/config_load_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace config_load_test {
namespace {

using quarlo_test::ConfigLoadWorld;
using quarlo_test::regex_quoted;
using quarlo_test::write_file;

// A null result becomes the text "<unset>", so a test can check a missing name and a set one with
// the same comparison; a std::string must not be built from a null pointer.
std::string knob(const char* name) {
  // What the load put in the table, whether the name has a row or not.
  OwnedCString value(config_string_any(name));
  return value ? value.get() : "<unset>";
}

// The sources come back joined by commas in the order they were read, so one comparison checks
// both which files took part and their order.
std::string local_sources() { return config_local_sources().toCommaStdString(); }

// GoogleTest builds a new fixture object for a test, so the temporary world and the list of open
// sockets start afresh. Tests under the alias ConfigLoadDeath use the same fixture but are
// reported as a suite of their own.
class ConfigLoad : public ::testing::Test {
 protected:
  // Configuration sources that are no regular file: a device that never
  // ends, a directory, a FIFO nobody writes to, and a socket (which passes
  // the readability test and then cannot be opened, as a file that vanishes
  // in between).
  std::vector<std::string> no_regular_files() {
    const std::string fifo = world.dir / "fifo";
    // mkfifo fails on a path that exists, so a second call within one test reuses the FIFO made by
    // the first.
    if (access(fifo.c_str(), F_OK) != 0) {
      EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    }
    // The entry config.d is merely named here. A caller has to create that directory first, or the
    // entry would stand for a missing file and test something else.
    return {"/dev/zero", world.dir / "config.d", fifo, bound_socket(world.dir / "socket")};
  }
  // Binding a Unix socket creates its file, and bind fails if the path is taken, so an existing
  // path is returned as it is. The descriptor stays open until TearDown.
  std::string bound_socket(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return path;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy writes no terminating NUL. Leaving the last byte of the zeroed array
    // untouched supplies it, so the path has to fit in one byte less than sun_path holds.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // This is EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value and
    // so do not compile in a function that returns a string.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets_.push_back(fd);
    return path;
  }
  // GoogleTest calls TearDown before the fixture is destroyed, so the sockets are closed while the
  // temporary directory object still exists.
  void TearDown() override {
    for (int fd : sockets_) close(fd);
  }

  ConfigLoadWorld world;
  std::vector<int> sockets_;
};

using ConfigLoadDeath = ConfigLoad;

// ---- The global source

TEST_F(ConfigLoad, ReadsTheFileThatQuarloConfigNames) {
  // B refers to A, so the expected "12" is the value 1 of A followed by the literal 2; an
  // unexpanded reference would show up as "$(A)2".
  const std::string path = world.use_global("A = 1\nB = $(A)2\n");
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(knob("B"), "12");
  EXPECT_STREQ(config_global_source(), path.c_str());
  EXPECT_EQ(knob("HOSTNAME"), "testhost");
  EXPECT_EQ(knob("FULL_HOSTNAME"), "testhost.example.org");
  // Domains default to the full host name.
  EXPECT_EQ(knob("FILESYSTEM_DOMAIN"), "testhost.example.org");
  EXPECT_EQ(knob("UID_DOMAIN"), "testhost.example.org");
}

TEST_F(ConfigLoad, ACommandEndingInABarIsReadAsItsOutput) {
  const std::string script = world.dir / "emit.sh";
  // What the script prints is the configuration text itself: two echo lines give two settings, and
  // FROM proves that the output was parsed.
  write_file(script,
             "#!/bin/sh\necho NETWORK_HOSTNAME = testhost.example.org\necho FROM = command\n");
  // The load runs the script by its path, which needs the execute bit.
  chmod(script.c_str(), 0755);
  const std::string command = script + " |";
  setenv("QUARLO_CONFIG", command.c_str(), 1);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("FROM"), "command");
  // The reported source is the whole value with its blank and bar, not the bare path of the
  // script.
  EXPECT_STREQ(config_global_source(), command.c_str());
}

TEST_F(ConfigLoadDeath, ACommandThatFailsEndsTheLoad) {
  const std::string command = "/bin/false |";
  setenv("QUARLO_CONFIG", command.c_str(), 1);
  EXPECT_EXIT(
      load_config(0), ::testing::ExitedWithCode(1),
      regex_quoted("Configuration Error Line 0 while reading global config source /bin/false |\n"));
}

TEST_F(ConfigLoadDeath, AQuarloConfigThatNamesNoFileEndsTheLoad) {
  // The expected text serves both halves of the loop: the message printed before the exit and the
  // start of what is printed when errors are returned.
  struct Case {
    const char* what;
    std::string value;
    std::string text;
  };
  const std::string directory = world.dir.path();
  const std::string missing = world.dir / "missing.conf";
  // 5001 characters exceed the longest path Linux accepts (4096 bytes with the NUL), so stat fails
  // with ENAMETOOLONG, which is errno 36, instead of reporting a missing file.
  const std::string too_long = "/" + std::string(5000, 'n');
  const Case cases[] = {
      {"directory", directory,
       "File specified in QUARLO_CONFIG environment variable:\n\"" + directory +
           "\" is a directory.  Please specify a file.\n"},
      {"missing", missing,
       "File specified in QUARLO_CONFIG environment variable:\n\"" + missing +
           "\" does not exist.\n"},
      {"unexaminable", too_long,
       "Cannot stat file specified in QUARLO_CONFIG environment variable:\n\"" + too_long +
           "\", errno: 36\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("QUARLO_CONFIG", c.value.c_str(), 1);
    // The anchors demand that the text is the whole of stderr. The quoting matters because paths
    // and messages contain dots and other characters that a regular expression would interpret.
    EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1), "^" + regex_quoted(c.text) + "$");
    // With errors returned: false, after the same text and the
    // missing-source explanation.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_config(CONFIG_RETURN_ERRORS | CONFIG_SHORT_MISSING_MESSAGE));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.text + "Quarlo error: can't find config source.\n");
  }
}

TEST_F(ConfigLoad, OnlyEnvReadsNoSourceAndStaysInForce) {
  // The file exists and the registry names it, so a load that looked further than the variable
  // would find it and set SHOULD_NOT.
  world.global_file("SHOULD_NOT = be read\n", "quarlo_config");
  ConfigLoadWorld::registry_string("QUARLO_CONFIG", (world.dir / "quarlo_config").c_str());
  setenv("QUARLO_CONFIG", "only_env", 1);
  // With no file read, the host name has to come from an environment override.
  setenv("_quarlo_NETWORK_HOSTNAME", "envhost.example.org", 1);
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("SHOULD_NOT"), "<unset>");
  EXPECT_STREQ(config_global_source(), "");
  // The next load no longer looks for a global source, even with the
  // variable gone and a registry value present.
  unsetenv("QUARLO_CONFIG");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("SHOULD_NOT"), "<unset>");
  // The environment belongs to the process and not to the fixture, so an override left behind
  // could reach the loads of later tests.
  unsetenv("_quarlo_NETWORK_HOSTNAME");
}

TEST_F(ConfigLoad, TheRegistryNamesTheGlobalSourceWhenTheVariableIsUnset) {
  const std::string path = world.global_file("FROM = registry\n");
  ConfigLoadWorld::registry_string("QUARLO_CONFIG", path.c_str());
  ConfigLoadWorld::registry_string("TILDE", "/opt/quarlo-home");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("FROM"), "registry");
  EXPECT_STREQ(config_global_source(), path.c_str());
  // The one registry value shows up in two places, as the knob TILDE and through config_tilde().
  EXPECT_EQ(knob("TILDE"), "/opt/quarlo-home");
  EXPECT_STREQ(config_tilde(), "/opt/quarlo-home");
}

// This is what a load prints without CONFIG_SHORT_MISSING_MESSAGE. The test below anchors it at
// both ends, so the blank lines around the text count as well.
const char kLongMissingText[] =
    "\nNeither the environment variable QUARLO_CONFIG,\n"
    "nor the registry contains a quarlo_config source.\n"
    "Either set QUARLO_CONFIG to point to a valid config source,\n"
    "or put a \"quarlo_config\" source in the registry at:\n"
    " HKEY_LOCAL_MACHINE\\Software\\quarlo\\QUARLO_CONFIG\n"
    "Hint: set QUARLO_CONFIG to a configuration file; docs/examples/daemon.conf is a sample.\n"
    "Exiting.\n\n";

TEST_F(ConfigLoadDeath, WithoutAnyGlobalSourceTheLoadEnds) {
  EXPECT_EXIT(load_config(CONFIG_SHORT_MISSING_MESSAGE), ::testing::ExitedWithCode(1),
              "^" + regex_quoted("Quarlo error: can't find config source.\n") + "$");
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
              "^" + regex_quoted(kLongMissingText) + "$");
}

TEST_F(ConfigLoadDeath, RegistryValuesThatAreNoUsableTextAreNotTaken) {
  const std::string path = world.global_file("FROM = registry\n");
  quarlo_platform::RegistryKey key;
  ASSERT_EQ(quarlo_platform::registry_open_key(quarlo_platform::RegistryRoot::local_machine,
                                               "SOFTWARE\\quarlo", true, &key),
            0u);
  // A number, an empty text, and a text too long for the 258-byte buffer.
  ASSERT_EQ(quarlo_platform::registry_write_dword(key, "QUARLO_CONFIG", 7), 0u);
  // The three cases overwrite one registry value in turn, and the child process of each check sees
  // the latest. A rejected value ends in the same message as having no source at all.
  EXPECT_EXIT(load_config(CONFIG_SHORT_MISSING_MESSAGE), ::testing::ExitedWithCode(1),
              "can't find config source");
  ASSERT_EQ(quarlo_platform::registry_write_string(key, "QUARLO_CONFIG", ""), 0u);
  EXPECT_EXIT(load_config(CONFIG_SHORT_MISSING_MESSAGE), ::testing::ExitedWithCode(1),
              "can't find config source");
  // The path has 301 characters, more than the buffer holds, so the load must drop it instead of
  // using a shortened name.
  const std::string long_path = "/" + std::string(300, 'x');
  ASSERT_EQ(quarlo_platform::registry_write_string(key, "QUARLO_CONFIG", long_path.c_str()), 0u);
  EXPECT_EXIT(load_config(CONFIG_SHORT_MISSING_MESSAGE), ::testing::ExitedWithCode(1),
              "can't find config source");
}

// Root reads no registry that another account could have written: a
// state root that account owns, or may write to, is refused by name before
// its planted configuration is read.
TEST_F(ConfigLoadDeath, RootRefusesAStateRootAnotherAccountCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the state root to another account";
  const std::string planted = world.global_file("PLANTED = yes\n", "planted.conf");
  ConfigLoadWorld::registry_string("QUARLO_CONFIG", planted.c_str());
  const std::string root = world.dir / "state";
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string refusal;
  } cases[] = {
      {"another account's", 65534, 0755,
       "Refusing directory \"" + root +
           "\": it belongs to nobody (uid 65534), not to this "
           "account (root (uid 0))\n"},
      {"writable by all", 0, 0777,
       "Refusing directory \"" + root + "\": other accounts may write to it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both owner and mode are set in each case, so the second one starts with root as owner again
    // and its refusal can come from the mode 0777 alone.
    ASSERT_EQ(chown(root.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(root.c_str(), c.mode), 0);
    EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1), "^" + regex_quoted(c.refusal) + "$");
    testing::internal::CaptureStderr();
    // A refused state root counts as having no source: the load prints the refusal, then the usual
    // missing-source line, and returns false.
    EXPECT_FALSE(load_config(CONFIG_RETURN_ERRORS | CONFIG_SHORT_MISSING_MESSAGE));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.refusal + "Quarlo error: can't find config source.\n");
    EXPECT_EQ(knob("PLANTED"), "<unset>");
  }
  // Root's own again: the registry is read.
  ASSERT_EQ(chown(root.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  // This load is the counterpart to the refusals. It proves that the planted file and its registry
  // entry were usable, so the earlier loads failed because of the directory's owner and mode.
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("PLANTED"), "yes");
}

TEST_F(ConfigLoad, AMissingGlobalSourceCanBeAllowedOrReturned) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_config(CONFIG_RETURN_ERRORS | CONFIG_SHORT_MISSING_MESSAGE));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quarlo error: can't find config source.\n");

  // The call returns the former setting: false here, and true in the last line, which also
  // switches the allowance off again for later tests.
  EXPECT_FALSE(config_allow_missing_source(true));
  setenv("_quarlo_NETWORK_HOSTNAME", "envhost.example.org", 1);
  EXPECT_TRUE(load_config(0));
  unsetenv("_quarlo_NETWORK_HOSTNAME");
  EXPECT_TRUE(config_allow_missing_source(false));
}

TEST_F(ConfigLoad, TheRootArgumentNamesTheSourceWhenAsked) {
  const std::string path = world.global_file("FROM = root\n", "root.conf");
  ASSERT_TRUE(load_config_with(nullptr, CONFIG_ROOT_IS_SOURCE, path.c_str()));
  EXPECT_EQ(knob("FROM"), "root");
  // Without the option the root is ignored and QUARLO_CONFIG decides.
  world.use_global("FROM = variable\n");
  // The same path is passed again with the option left out, so the value "variable" shows that the
  // option, not the argument, makes the difference.
  ASSERT_TRUE(load_config_with(nullptr, 0, path.c_str()));
  EXPECT_EQ(knob("FROM"), "variable");
}

// ---- Local directories and files

TEST_F(ConfigLoad, LocalConfigDirIsReadInNameOrderWithExclusions) {
  const std::string local = world.dir / "config.d";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  // A directory with a matching name must not be read as a file; it is absent from the list of
  // sources checked below.
  ASSERT_EQ(mkdir((local + "/sub.conf").c_str(), 0755), 0);
  // b.conf is written first, so creation order cannot pass for name order. a.conf sets ORDER to
  // "a" and b.conf extends it to "a b"; read the other way round, a.conf would overwrite it and
  // leave "a".
  write_file(local + "/b.conf", "ORDER = $(ORDER) b\n");
  write_file(local + "/a.conf", "ORDER = a\n");
  write_file(local + "/x.py", "ORDER = python\n");
  write_file(local + "/#tmp", "ORDER = editor\n");
  world.use_global("LOCAL_CONFIG_DIR = " + local + "\n");
  // The capture has to exist before the load, since the lines about ignored files are logged while
  // the directory is walked.
  quarlo_test::LogCapture log;
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("ORDER"), "a b");
  EXPECT_EQ(local_sources(), local + "/a.conf," + local + "/b.conf");
  EXPECT_TRUE(log.has_line_containing(
      "Ignoring config file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP, '" + local + "/x.py'"));
  EXPECT_TRUE(log.has_line_containing(
      "Ignoring config file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP, '" + local + "/#tmp'"));
}

TEST_F(ConfigLoadDeath, ABadExclusionPatternIsFatal) {
  world.use_global("LOCAL_CONFIG_DIR = " + world.dir.path() +
                   "\nLOCAL_CONFIG_DIR_EXCLUDE_REGEXP = (unclosed\n");
  // The status is 4 here, while the tests for sources that cannot be read or parsed expect 1.
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(4),
              regex_quoted("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP config parameter is not a valid "
                           "regular expression.  Value: (unclosed,  Error: missing )"));
}

TEST_F(ConfigLoad, ALocalFileRedirectsTheRestOfTheWalk) {
  const std::string first = world.dir / "first.conf";
  const std::string second = world.dir / "second.conf";
  const std::string third = world.dir / "third.conf";
  // The global file lists first and second; first.conf replaces that list while it is being
  // walked. The walk goes on with the new entries and skips the one already read, so READ grows
  // from "first" to "first second" to "first second third".
  write_file(first,
             "LOCAL_CONFIG_FILE = " + first + ", " + second + ", " + third + "\nREAD = first\n");
  write_file(second, "READ = $(READ) second\n");
  write_file(third, "READ = $(READ) third\n");
  // This list is separated by a blank and the one in first.conf by commas; both forms are
  // accepted.
  world.use_global("LOCAL_CONFIG_FILE = " + first + " " + second + "\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("READ"), "first second third");
  // READ would end the same if first.conf were read twice, because it resets the value. The source
  // list is what shows that each file was read once.
  EXPECT_EQ(local_sources(), first + "," + second + "," + third);
}

TEST_F(ConfigLoadDeath, ARequiredLocalFileThatCannotBeReadEndsTheLoad) {
  const std::string missing = world.dir / "missing.conf";
  world.use_global("REQUIRE_LOCAL_CONFIG_FILE = true\nLOCAL_CONFIG_FILE = " + missing + "\n");
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
              "^" +
                  regex_quoted("ERROR: Can't read config source " + missing +
                               " (No such file or directory)\n") +
                  "$");
}

TEST_F(ConfigLoad, AnOptionalLocalFileThatIsMissingIsSkipped) {
  world.use_global("LOCAL_CONFIG_FILE = " + (world.dir / "missing.conf") + "\nA = 1\n");
  // The load succeeds and keeps the global file's own settings, so a missing optional file costs
  // nothing but its contents.
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("A"), "1");
}

TEST_F(ConfigLoad, OptionalLocalSourcesThatAreNoRegularFilesAreSkipped) {
  // The directory must exist before no_regular_files() is called, which lists it without creating
  // it.
  ASSERT_EQ(mkdir((world.dir / "config.d").c_str(), 0755), 0);
  for (const std::string& path : no_regular_files()) {
    SCOPED_TRACE(path);
    world.use_global("REQUIRE_LOCAL_CONFIG_FILE = false\nLOCAL_CONFIG_FILE = " + path +
                     "\nA = 1\n");
    // Returning at all is part of the test: reading /dev/zero to its end would not finish, and
    // opening a FIFO for reading blocks while no writer has it open.
    ASSERT_TRUE(load_config(0));
    EXPECT_EQ(knob("A"), "1");
  }
  // A socket beside the files of a local directory.
  const std::string local = world.dir / "config.d";
  // The name sorts before a.conf, so the walk meets the socket first and B shows that it went on
  // to the next file.
  bound_socket(local + "/00socket.conf");
  write_file(local + "/a.conf", "B = 2\n");
  world.use_global("REQUIRE_LOCAL_CONFIG_FILE = false\nLOCAL_CONFIG_DIR = " + local + "\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("B"), "2");
}

TEST_F(ConfigLoadDeath, RequiredSourcesThatAreNoRegularFilesEndTheLoad) {
  ASSERT_EQ(mkdir((world.dir / "config.d").c_str(), 0755), 0);
  for (const std::string& path : no_regular_files()) {
    SCOPED_TRACE(path);
    // The directory is refused with the system's own wording, while the device, the FIFO and the
    // socket share one text.
    const std::string reason =
        path == world.dir / "config.d" ? "Is a directory" : "not a regular file";
    world.use_global("REQUIRE_LOCAL_CONFIG_FILE = true\nLOCAL_CONFIG_FILE = " + path + "\n");
    EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
                "^" +
                    regex_quoted("Configuration Error Line 0 while reading config source " + path +
                                 "\ncan't open file (" + reason + ")\n") +
                    "$");
  }
  // The same refusal holds for the global source, whose message differs in the word "global".
  setenv("QUARLO_CONFIG", "/dev/zero", 1);
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
              regex_quoted("Configuration Error Line 0 while reading global config source "
                           "/dev/zero\ncan't open file (not a regular file)\n"));
}

TEST_F(ConfigLoadDeath, AParseErrorNamesTheLineAndTheSource) {
  const std::string local = world.dir / "broken.conf";
  write_file(local, "A = 1\n\nthis is no statement\n");
  world.use_global("LOCAL_CONFIG_FILE = " + local + "\n");
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(1),
              regex_quoted("Configuration Error Line 3 while reading config source " + local +
                           "\n\"this is no statement\" has no '=' or ':'; a setting is written "
                           "NAME = VALUE\n"));
}

// ---- The user's file

TEST_F(ConfigLoad, TheUserFileComesFromTheProfileDirectory) {
  const std::string home = world.dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home + "/.quarlo").c_str(), 0755), 0);
  // The user's file is read after the global one, so its WHO replaces the value "global".
  write_file(home + "/.quarlo/user_config", "WHO = user\n");
  world.use_global("WHO = global\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("WHO"), "user");
  EXPECT_EQ(std::string(config_user_source()), home + "/.quarlo/user_config");
  // The user's file is also listed among the local sources.
  EXPECT_EQ(local_sources(), home + "/.quarlo/user_config");

  // USERPROFILE comes before HOME; an absolute name is taken as it stands.
  const std::string absolute = world.dir / "mine.conf";
  write_file(absolute, "WHO = absolute\n");
  world.use_global("USER_CONFIG_FILE = " + absolute + "\n");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("WHO"), "absolute");
  MyString located;
  setenv("USERPROFILE", (world.dir / "profile").c_str(), 1);
  // The profile directory was not created. With the third argument false the name is merely built
  // and the call succeeds; with true, as below, the file has to be there and the call fails,
  // without falling back to the file under home.
  EXPECT_TRUE(locate_user_config_file(located, "user_config", false, false));
  EXPECT_EQ(std::string(located.c_str()), world.dir / "profile/.quarlo/user_config");
  EXPECT_FALSE(locate_user_config_file(located, "user_config", true, false));
}

TEST_F(ConfigLoad, AProcessThatCanSwitchIdsIgnoresTheUserFile) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
  const std::string home = world.dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home + "/.quarlo").c_str(), 0755), 0);
  write_file(home + "/.quarlo/user_config", "WHO = user\n");
  world.use_global("WHO = global\n");
  // Switching has to be allowed before the load, because the load decides from it whether the
  // user's file is read.
  ASSERT_TRUE(allow_priv_switching());
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("WHO"), "global");
  EXPECT_EQ(knob("QuarloIsAdmin"), "true");
  MyString located;
  // The last argument lets a caller find the file even in a process that can switch identities;
  // the file exists, so the third argument is satisfied too.
  EXPECT_TRUE(locate_user_config_file(located, "user_config", true, true));
  // The permission to switch identities is process-wide and would otherwise carry over into later
  // tests.
  reset_uids_for_tests();
}

// ---- Environment overrides

TEST_F(ConfigLoad, EnvironmentEntriesOverrideTheFiles) {
  world.use_global("FOO = file\nSTART = file\n");
  // The entry "_QUARLO_FOO = bar": the name ends at its blank, the value's
  // leading blanks go.
  setenv("_QUARLO_FOO ", " bar", 1);
  // The suffix _owner turns the value into an expression that compares Owner with a quoted string.
  // Quotes and backslashes in the value are escaped: al"i\ce becomes al\"i\\ce between the quotes.
  setenv("_quarlo_START_owner", "al\"i\\ce", 1);
  // An entry with nothing after the prefix names no knob; the load has to get past it and still
  // succeed.
  setenv("_quarlo_", "nothing", 1);
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(knob("FOO"), "bar");
  EXPECT_EQ(knob("START"), "Owner == \"al\\\"i\\\\ce\"");
  // The trailing blank is part of the variable's name, so unsetenv needs it as well.
  unsetenv("_QUARLO_FOO ");
  unsetenv("_quarlo_START_owner");
  unsetenv("_quarlo_");
}

// ---- AUTO_USE templates

TEST_F(ConfigLoad, AutoUseKnobsApplyTheirTemplates) {
  // The knob's name carries the template: AUTO_USE_ROLE_Execute stands for ROLE:Execute. The knob
  // set to false asks for nothing.
  world.use_global("AUTO_USE_ROLE_Execute = true\nAUTO_USE_ROLE_Nothing = false\n");
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER STARTD");
  // Option 0x20 leaves them out.
  ASSERT_TRUE(load_config(CONFIG_NO_AUTO_USE));
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER");
}

TEST_F(ConfigLoad, AnAutoUseKnobNamingNoTemplateIsReported) {
  // The first knob is true but matches no template; the second has a value that is an incomplete
  // expression. Both are reported on stderr, and the load still returns true.
  world.use_global("AUTO_USE_ROLE_Bogus = true\nAUTO_USE_ROLE_Odd = 1 +\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_config(0));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("Configuration error while interpreting AUTO_USE_ROLE_Bogus : no template "
                      "named ROLE:Bogus\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Configuration error while interpreting AUTO_USE_ROLE_Odd : "),
            std::string::npos)
      << text;
}

// ---- The final checks

TEST_F(ConfigLoadDeath, APlaceholderValueIsFatalUnlessErrorsAreReturned) {
  const std::string path =
      world.use_global("RELEASE_DIR = YOU_MUST_CHANGE_THIS_INVALID_QUARLO_CONFIGURATION_VALUE\n");
  const std::string text =
      "The following configuration macros appear to contain default values that must be "
      "changed before Quarlo will run.  These macros are:\n   RELEASE_DIR at " +
      path + ", line 2\n";
  EXPECT_EXIT(load_config(CONFIG_KEEP_META), ::testing::ExitedWithCode(4), regex_quoted(text));
  // A tool's load (0x200) is no different: the option word alone decides.
  EXPECT_EXIT(load_config(CONFIG_KEEP_META | CONFIG_SHORT_MISSING_MESSAGE),
              ::testing::ExitedWithCode(4), regex_quoted(text));
  quarlo_test::LogCapture log;
  // When errors are returned, the list of names goes to the log and the call returns false instead
  // of ending the process.
  EXPECT_FALSE(load_config(CONFIG_KEEP_META | CONFIG_SHORT_MISSING_MESSAGE | CONFIG_RETURN_ERRORS));
  EXPECT_TRUE(log.has_line_containing("   RELEASE_DIR at " + path + ", line 2"));
}

TEST_F(ConfigLoad, SubsysLocalnameOverridesAreWarnedAboutWhenAsked) {
  world.use_global("SCHEDD.second.MAX_JOBS = 4\nsecond.MAX_JOBS = 5\n");
  quarlo_test::LogCapture log;
  ASSERT_TRUE(load_config(0));
  // The capture spans both loads, so the check that nothing was logged has to come before the load
  // that asks for the warning.
  EXPECT_FALSE(log.has_line_containing("unsupported form of SUBSYS.LOCALNAME"));
  ASSERT_TRUE(load_config(CONFIG_WARN_SUBSYS_LOCALNAME));
  EXPECT_TRUE(
      log.has_line_containing("WARNING: Some configuration variables appear to be an unsupported "
                              "form of SUBSYS.LOCALNAME.* override"));
  EXPECT_TRUE(log.has_line_containing("   SCHEDD.second.MAX_JOBS"));
  // The leading blanks matter: without them the text would also be found inside
  // "SCHEDD.second.MAX_JOBS". A two-part name is no such override and must not be listed.
  EXPECT_FALSE(log.has_line_containing("   second.MAX_JOBS"));
}

TEST_F(ConfigLoad, ANetworkSettingThatCannotHoldLetsAToolGoOn) {
  world.use_global("ENABLE_IPV4 = maybe\n");
  testing::internal::CaptureStderr();
  // The value is neither true nor false. A tool prints the complaint and carries on, while the
  // daemon in the next test exits with status 4.
  EXPECT_TRUE(load_config(0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ENABLE_IPV4"), std::string::npos);
}

TEST_F(ConfigLoadDeath, ANetworkSettingThatCannotHoldEndsADaemon) {
  world.use_global("ENABLE_IPV4 = maybe\n");
  // Name and type are set before the load, since the load uses them to tell a daemon from a tool.
  // The subsystem object belongs to the process, not to the fixture.
  get_mySubSystem()->assignName("SCHEDD");
  get_mySubSystem()->setTypeByName("SCHEDD");
  EXPECT_EXIT(load_config(0), ::testing::ExitedWithCode(4), "ENABLE_IPV4");
}

// ---- Detected values and reloads

TEST_F(ConfigLoad, ProcessFactsAreDetected) {
  world.use_global("");
  ASSERT_TRUE(load_config(0));
  EXPECT_EQ(knob("PID"), std::to_string(getpid()));
  EXPECT_EQ(knob("PPID"), std::to_string(getppid()));
  EXPECT_EQ(knob("REAL_UID"), std::to_string(getuid()));
  EXPECT_EQ(knob("REAL_GID"), std::to_string(getgid()));
  // These two hold for a process whose subsystem is still the tool default and has not been given
  // a daemon's name.
  EXPECT_EQ(knob("SUBSYSTEM"), "TOOL");
  EXPECT_EQ(knob("LOCALNAME"), "TOOL");
  EXPECT_EQ(knob("IP_ADDRESS"), "127.0.0.1");
  EXPECT_EQ(knob("IPV4_ADDRESS"), "127.0.0.1");
  EXPECT_EQ(knob("IP_ADDRESS_IS_IPV6"), "false");
  OwnedCString user(current_user_name());
  // The name may be null, and comparing a std::string with a null pointer is undefined, so the
  // test stops here in that case.
  ASSERT_TRUE(user);
  EXPECT_EQ(knob("USERNAME"), user.get());
}

TEST_F(ConfigLoad, AReloadSeesWhatAFreshStartSees) {
  const std::string local = world.dir / "local.conf";
  write_file(local, "GONE = soon\n");
  const std::string path = world.use_global("LOCAL_CONFIG_FILE = " + local + "\nKEPT = yes\n");
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(knob("GONE"), "soon");
  // This knob goes straight into the table and comes from no source, so a reload that rebuilds the
  // table must lose it.
  insert_config_knob("SET_BY_HAND", "1");
  // Rewriting the file between the loads removes GONE and adds OTHER. A reload that merged into
  // the old table would keep both.
  write_file(local, "OTHER = now\n");
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(knob("GONE"), "<unset>");
  EXPECT_EQ(knob("SET_BY_HAND"), "<unset>");
  EXPECT_EQ(knob("OTHER"), "now");
  EXPECT_EQ(knob("KEPT"), "yes");
  // The source appears once, so the list is rebuilt by a reload and not extended.
  EXPECT_EQ(local_sources(), local);
  // Equal counts mean that the whole table is sorted after a load, with no unsorted rows left at
  // its end.
  EXPECT_EQ(config_knob_table().count, config_knob_table().sorted_count);
}

}  // namespace
}  // namespace config_load_test
}  // namespace quarlo
