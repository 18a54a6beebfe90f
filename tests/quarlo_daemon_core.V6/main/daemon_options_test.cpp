// The daemon options as the parser reads them, the background walk, the
// programmer errors daemon_main stops at, and the standard table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/main/daemon_main_steps.h"
#include "quarlo_daemon_core.V6/main/daemon_options.h"
#include "quarlo_daemon_core.V6/main/standard_table.h"
#include "quarlo_io/records/tirel_no_ckpt.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/death_text.h"

namespace daemon_options_test {
namespace {

// An argument vector the parser may keep pointers into.
struct Argv {
  // The pointers are taken after the words have reached their final place, since moving a short
  // string can move its characters. The closing null mirrors the argv of main and is not counted
  // by argc.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

quarlo::DaemonOptions parse(std::vector<std::string> words) {
  Argv args(std::move(words));
  return quarlo::parse_daemon_options(args.argc(), args.argv());
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a function
// that returns a string.
std::string here() {
  quarlo::MyString directory;
  EXPECT_TRUE(quarlo::quarlo_getcwd(directory));
  return directory.c_str();
}

// The daemon moves into its log directory: a relative one is taken from
// where it started, or it would look for the directory again inside it.
TEST(DaemonOptions, ALogDirectoryIsMadeAbsoluteWhenRead) {
  // A relative directory is joined to the working directory as written, so "./logs/today" keeps
  // its dot and "../up" its dots. An absolute path is left alone, and an empty one stays empty
  // instead of becoming the working directory.
  const struct {
    const char* given;
    std::string taken;
  } cases[] = {
      {"logs", here() + "/logs"},
      {"./logs/today", here() + "/./logs/today"},
      {"../up", here() + "/../up"},
      {"/var/log/quarlo", "/var/log/quarlo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(c.taken, parse({"prog", "-log", c.given}).logDir);
  }
}

// The consumed count leaves out the program name and includes option values: "-f -port 9618 extra"
// gives 3, for -f, -port and 9618. Near misses such as "-dx" and "-sockets" match no option and
// end the parse on the spot, so they give 0.
TEST(DaemonOptions, ParsingStopsAtTheFirstArgumentThatIsNotADaemonOption) {
  const struct {
    std::vector<std::string> words;
    int consumed;
  } cases[] = {
      {{"prog", "-f", "-port", "9618", "extra"}, 3},
      {{"prog", "-x", "-f"}, 0},
      {{"prog", "-dx"}, 0},
      {{"prog", "-d", "-dynamic", "-b"}, 3},
      {{"prog", "-sockets"}, 0},
      {{"prog", "-help"}, 0},
      {{"prog", "-", "-f"}, 0},
      {{"prog", "plain", "-f"}, 0},
      {{"prog", "-q", "-t", "-runfor", "5", "-l", "dir"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1]);
    const quarlo::DaemonOptions options = parse(c.words);
    // Meeting a foreign argument is a normal end of parsing and must leave the error text empty.
    EXPECT_TRUE(options.error.empty()) << options.error;
    EXPECT_EQ(c.consumed, options.consumed);
  }
}

TEST(DaemonOptions, ValuesAndTheSpellingsThatMatter) {
  const quarlo::DaemonOptions options =
      parse({"prog", "-append", "A",        "-config",  "C",     "-local-name", "east",
             "-log", "L",       "-pidfile", "P",        "-port", "9618",        "-runfor",
             "5",    "-sock",   "S",        "-dynamic", "-q",    "-t",          "rest"});
  // Eight options with a value make 16 words and -dynamic, -q and -t add three, so 19; "rest" is
  // where parsing stops.
  EXPECT_EQ(19, options.consumed);
  EXPECT_EQ("A", options.appendText);
  EXPECT_TRUE(options.hasConfigFile);
  EXPECT_EQ("C", options.configFile);
  EXPECT_EQ("east", options.localName);
  EXPECT_EQ(here() + "/L", options.logDir);
  EXPECT_EQ("P", options.pidFile);
  EXPECT_EQ(9618, options.commandPort);
  EXPECT_EQ(5, options.runForMinutes);
  EXPECT_EQ("S", options.sockName);
  EXPECT_TRUE(options.dynamicDirs && options.quiet && options.logToTerminal);
  // Any other "-l" is the log directory, any other "-p" the port.
  EXPECT_EQ(here() + "/x", parse({"prog", "-loc", "x"}).logDir);
  // "-pi" is enough to select the pid file, while "-pp" falls through to the port.
  EXPECT_EQ(7, parse({"prog", "-pp", "7"}).commandPort);
  EXPECT_EQ("y", parse({"prog", "-pi", "y"}).pidFile);
  // Minus one marks that no port was given, which keeps it distinct from every real port number.
  EXPECT_EQ(-1, parse({"prog"}).commandPort);
}

// In the first case -v is met before the -port that lacks its value, and the version request
// stands. With -port alone, the missing value is reported through the error text.
TEST(DaemonOptions, VersionComesBeforeLaterErrorsButNotEarlierOnes) {
  EXPECT_TRUE(parse({"prog", "-v", "-port"}).printVersion);
  const quarlo::DaemonOptions late = parse({"prog", "-port"});
  EXPECT_FALSE(late.printVersion);
  EXPECT_FALSE(late.error.empty());
}

// The refusal wins over the missing-argument error, and the abbreviation "-ht" gets the same text
// as the full spelling.
TEST(DaemonOptions, HttpIsRefusedWithOrWithoutAnArgument) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"prog", "-http", "x"}, std::vector<std::string>{"prog", "-http"},
        std::vector<std::string>{"prog", "-ht"}}) {
    EXPECT_EQ("DaemonCore: ERROR: -http no longer accepted.\n", parse(words).error);
  }
}

// The walk begins from the current foreground setting, and the last deciding option wins: -b asks
// for the background, while -f, -t and -v ask for the foreground. So "-b -f" ends in the
// foreground and "-f -b" in the background, and with no options the starting value decides. In "-b
// -dx -f" the walk ends at -dx and never sees -f, so the answer stays background.
TEST(DaemonOptions, BackgroundWalk) {
  const struct {
    std::vector<std::string> words;
    int start;
    bool background;
  } cases[] = {
      {{"prog"}, 1, false},
      {{"prog"}, 0, true},
      {{"prog", "-b"}, 1, true},
      {{"prog", "-b", "-f"}, 1, false},
      {{"prog", "-b", "-t"}, 1, false},
      {{"prog", "-b", "-v"}, 1, false},
      {{"prog", "-f", "-b"}, 1, true},
      // Options with arguments skip them; -http and -sock skip one.
      {{"prog", "-log", "-f", "-b"}, 1, true},
      {{"prog", "-http", "-f", "-b"}, 1, true},
      {{"prog", "-sock", "-f", "-b"}, 1, true},
      // The walk stops where parsing stops.
      {{"prog", "-x", "-b"}, 1, false},
      {{"prog", "-b", "-dx", "-f"}, 1, true},
      // A missing argument ends the walk.
      {{"prog", "-b", "-port"}, 1, true},
  };
  for (const auto& c : cases) {
    // Prints the whole vector because the first two cases have no second word to name them by.
    SCOPED_TRACE(testing::PrintToString(c.words));
    Argv args(c.words);
    // The setting is process-wide, so each case seeds it before the walk reads it.
    quarlo::daemon_main_state().foreground = c.start;
    EXPECT_EQ(c.background, quarlo::dc_args_is_background(args.argc(), args.argv()));
  }
  // Puts the shared setting back to foreground for whatever test runs next in this process.
  quarlo::daemon_main_state().foreground = 1;
}

// These exist to make the hooks non-null; daemon_main stops at a check before it would call them.
void no_init(int, char**) {}
void no_op() {}

// The checks of daemon_main, in their order: each stops the program before
// anything else runs.
TEST(DaemonMainDeathTest, ProgrammerErrorsInTheirOrder) {
  Argv args({"test_daemon_core", "-f"});
  using quarlo_test::regex_quoted;
  // The null check can be reached only while nothing in this process has set a subsystem, so the
  // step is passed over when another test has already done so.
  if (quarlo::peek_mySubSystem() == nullptr) {
    EXPECT_EXIT(quarlo::daemon_main(args.argc(), args.argv()), testing::ExitedWithCode(4),
                regex_quoted("Programmer error: get_mySubSystem() is NULL!"));
  }
  quarlo::replace_mySubSystem("BROKEN", quarlo::SUBSYSTEM_TYPE_INVALID);
  // The death test runs daemon_main in a child process, so the exit with status 4 leaves this one
  // running. The expected text is the beginning of a longer message, which is enough because the
  // match is a search.
  EXPECT_EXIT(quarlo::daemon_main(args.argc(), args.argv()), testing::ExitedWithCode(4),
              regex_quoted("Programmer error: get_mySubSystem() info is invalid(BROKEN,0,"));
  quarlo::replace_mySubSystem("TESTD", quarlo::SUBSYSTEM_TYPE_DAEMON);
  const struct {
    const char* message;
    void (*set)();
  } hooks[] = {
      {"Programmer error: dc_main_init is NULL!", [] { quarlo::dc_main_init = no_init; }},
      {"Programmer error: dc_main_config is NULL!", [] { quarlo::dc_main_config = no_op; }},
      {"Programmer error: dc_main_shutdown_fast is NULL!",
       [] { quarlo::dc_main_shutdown_fast = no_op; }},
      {"Programmer error: dc_main_shutdown_graceful is NULL!",
       [] { quarlo::dc_main_shutdown_graceful = no_op; }},
  };
  // Each round expects the complaint about the first hook still null, then sets that hook so that
  // the next round gets one check further. The first round stops at dc_main_init, the second at
  // dc_main_config, and so on; reordering the table or the checks breaks the match.
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.message);
    EXPECT_EXIT(quarlo::daemon_main(args.argc(), args.argv()), testing::ExitedWithCode(4),
                regex_quoted(hook.message));
    // Must happen here in the parent, as anything set inside the death test is lost with the
    // child.
    hook.set();
  }
  // The hooks are globals, so they go back to null for the tests that follow.
  quarlo::dc_main_init = nullptr;
  quarlo::dc_main_config = nullptr;
  quarlo::dc_main_shutdown_fast = nullptr;
  quarlo::dc_main_shutdown_graceful = nullptr;
}

// Only rows with a handler are registered; DC_TIME_OFFSET is one, at
// DAEMON level under the description the log names it by.
TEST(StandardTable, RowsWithHandlersAreTheOnesRegistered) {
  quarlo::DaemonCore core;
  quarlo::register_standard_commands(core);
  // Counted from the table itself, so adding a row with a handler needs no change to this check.
  int with_handler = 0;
  for (const quarlo::StandardCommandRow& row : quarlo::standard_command_rows()) {
    if (row.handler) ++with_handler;
  }
  EXPECT_EQ(with_handler, core.commandCount());
  const auto rows = quarlo::standard_command_rows();
  const auto time_offset = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
    return row.number == quarlo::DC_TIME_OFFSET;
  });
  // Stops the test here if the row is missing, since the lines below dereference the iterator.
  ASSERT_NE(rows.end(), time_offset);
  EXPECT_EQ(quarlo::DAEMON, time_offset->permission);
  EXPECT_STREQ("time_offset_tirel_stub", time_offset->handler_description);
  EXPECT_EQ(&quarlo::time_offset_receive_tirel_stub, time_offset->handler);
  // Counts rows with and without a handler, so this number has to move whenever the standard table
  // gains or loses a row.
  EXPECT_EQ(35u, rows.size());
}

}  // namespace
}  // namespace daemon_options_test
