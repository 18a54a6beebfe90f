/*
 * Follows log settings from text to working outputs: sizes, durations and names are parsed, knobs
 * become rows of paths, categories and limits, and the installed outputs are then written to.
 * Knobs go in before dprintf_setup_from_params, which reads them when called. Some tests pass an
 * array and inspect the rows; others pass null and judge by the files, standard error or exit
 * code. Fatal settings run in death tests, whose child process takes the exit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/log_test_helpers.h"

namespace {

using namespace quarlo;

TEST(SizeOrDuration, SuffixGrammar) {
  struct Case {
    const char* text;
    // The caller's guess goes in and may come back changed. It also settles a lone capital M: "5
    // M" is 5 * 1048576 = 5242880 when false, but 5 * 60 = 300 when true. A lower-case m means
    // minutes even when false.
    bool is_time_in;
    // False for text without a number, for trailing words, and for a product outside int64_t:
    // 9000000000 G is 9000000000 * 2^30, about 9.66e18, while INT64_MAX is about 9.22e18.
    bool valid;
    int64_t value;
    bool is_time;
  } cases[] = {
      {"42", false, true, 42, false},
      {"42", true, true, 42, true},  // no unit: the flag is left alone
      {"  -7  ", false, true, -7, false},
      {"10 MB", false, true, 10485760, false},
      {"10 Mbytes", false, true, 10485760, false},
      {"3MiB", false, true, 3145728, false},
      {"5 M", false, true, 5242880, false},
      {"5 M", true, true, 300, true},
      {"5 m", false, true, 300, true},
      {"2 Min", false, true, 120, true},
      {"2 mi", false, true, 120, true},
      {"1 K", false, true, 1024, false},
      {"1 G", false, true, 1073741824, false},
      {"2 T", false, true, 2199023255552LL, false},
      {"90 sec", false, true, 90, true},
      {"1 D", false, true, 86400, true},
      {"2 weeks", false, true, 1209600, true},
      {"3 hours", false, true, 10800, true},
      {"7 bytes", false, true, 7, false},
      // An unknown unit leaves the value and the caller's is-time flag alone.
      {"7 X", false, true, 7, false},
      {"7 X", true, true, 7, true},
      {"5 Mx", false, false, 0, false},
      {"", false, false, 0, false},
      {"MB", false, false, 0, false},
      {"10 MB junk", false, false, 0, false},
      {"9223372036854775807", false, true, INT64_MAX, false},
      {"-9223372036854775808", false, true, INT64_MIN, false},
      // Values that overflow are rejected.
      {"9223372036854775808", false, false, 0, false},
      {"99999999999999999999", false, false, 0, false},
      {"9000000000 G", false, false, 0, false},
      {"9000000 T", false, false, 0, false},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    bool is_time = c.is_time_in;
    EXPECT_EQ(parse_size_or_duration(c.text, &value, &is_time), c.valid) << c.text;
    // After a rejection the outputs are not checked, so the zeros in those rows promise nothing.
    if (!c.valid) continue;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(is_time, c.is_time) << c.text;
  }
}

TEST(LogNames, CamelCase) {
  struct Case {
    const char* in;
    // Underscores and spaces are dropped and start a new word; a digit does not, so daemon2x keeps
    // its small x.
    const char* out;
  } cases[] = {{"SCHEDD", "Schedd"},
               {"JOB_ROUTER", "JobRouter"},
               {"shared_port", "SharedPort"},
               {"my daemon2x", "MyDaemon2x"},
               {"__A__b", "AB"},
               {"", ""}};
  for (const auto& c : cases) {
    // The name is converted in place, so the literal needs a writable copy. The return value is
    // the new length.
    char buffer[64];
    strcpy(buffer, c.in);
    EXPECT_EQ(camel_case_name(buffer), static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(buffer, c.out);
  }
}

TEST(LogSetup, RowsFromParameters) {
  insert_config_knob("LOG", "/var/log/q");
  insert_config_knob("ALL_DEBUG", "D_PID");
  insert_config_knob("JOB_ROUTER_DEBUG", "D_SECURITY:2");
  // Security and command name the same path on purpose: they must share one row instead of opening
  // the file twice.
  insert_config_knob("JOB_ROUTER_SECURITY_LOG", "/var/log/q/Shared");
  insert_config_knob("JOB_ROUTER_COMMAND_LOG", "/var/log/q/Shared");
  insert_config_knob("JOB_ROUTER_AUDIT_LOG", "/var/log/q/Audit");
  insert_config_knob("MAX_JOB_ROUTER_SECURITY_LOG", "1 D");
  insert_config_knob("MAX_NUM_JOB_ROUTER_SECURITY_LOG", "4");
  insert_config_knob("MAX_JOB_ROUTER_LOG", "5 M");
  insert_config_knob("TRUNC_JOB_ROUTER_AUDIT_LOG_ON_OPEN", "true");

  DebugOutputConfig rows[8];
  const int n = dprintf_setup_from_params("JOB_ROUTER", rows, 8);
  // Main log, the row with the empty path, Shared and Audit.
  ASSERT_EQ(n, 4);
  EXPECT_EQ(rows[0].path, "/var/log/q/JobRouterLog");
  // D_SECURITY:2 sets the category's bit both here and in verbose_categories; the two low bits are
  // present without being named in a knob.
  EXPECT_EQ(rows[0].categories, 3u | (1u << D_SECURITY));
  EXPECT_EQ(rows[0].header_flags, D_PID);
  EXPECT_EQ(rows[0].verbose_categories, 1u << D_SECURITY);
  EXPECT_EQ(rows[0].max_log, 5 * 1048576);  // a lone M is MiB here
  EXPECT_FALSE(rows[0].rotate_by_time);

  // Rows without a knob gather in one row with an empty path.
  EXPECT_EQ(rows[1].path, "");
  EXPECT_EQ(rows[2].path, "/var/log/q/Shared");
  EXPECT_EQ(rows[2].categories, (1u << D_SECURITY) | (1u << D_COMMAND));
  // "1 D" is 86400 seconds, and its time unit is what turns rotate_by_time on.
  EXPECT_EQ(rows[2].max_log, 86400);
  EXPECT_TRUE(rows[2].rotate_by_time);
  EXPECT_EQ(rows[2].max_num, 4);
  EXPECT_EQ(rows[3].path, "/var/log/q/Audit");
  // The audit row does not take the D_PID that ALL_DEBUG gave the main log.
  EXPECT_EQ(rows[3].header_flags, D_IDENT);
  EXPECT_TRUE(rows[3].truncate_on_open);
  // No size knob is set for the audit log, so this is the default, 10 * 1048576.
  EXPECT_EQ(rows[3].max_log, 10485760);

  // A local name chooses the main log's knob and default name.
  get_mySubSystem()->assignLocalName("north_wing");
  // The return value counts the rows there are, not those that fit: 4 although the array holds
  // one. Callers must not index up to it without checking their capacity.
  EXPECT_EQ(dprintf_setup_from_params("JOB_ROUTER", rows, 1), 4);
  EXPECT_EQ(rows[0].path, "/var/log/q/NorthWingLog");
  // The knob prefixed with the local name wins over the name built from it.
  insert_config_knob("north_wing.JOB_ROUTER_LOG", "/elsewhere/log");
  dprintf_setup_from_params("JOB_ROUTER", rows, 1);
  EXPECT_EQ(rows[0].path, "/elsewhere/log");

  insert_config_knob("LOG_TO_SYSLOG", "true");
  // Every configured log becomes the one file "SYSLOG".
  EXPECT_EQ(dprintf_setup_from_params("JOB_ROUTER", rows, 8), 2);
  EXPECT_EQ(rows[0].path, "SYSLOG");
  EXPECT_EQ(rows[0].categories, 3u | (1u << D_SECURITY) | (1u << D_COMMAND) | (1u << D_AUDIT));
}

TEST(LogSetup, InstallsFilesAndMergesSharedPaths) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("SCHEDD_LOG", "");  // no main log at all
  insert_config_knob("SCHEDD_SECURITY_LOG", (dir / "Sec").c_str());
  insert_config_knob("SCHEDD_COMMAND_LOG", (dir / "Sec").c_str());
  dprintf_setup_from_params("SCHEDD", nullptr, 0);
  // The low bits stay set although no file takes them, so the D_ALWAYS line below is expected in
  // no file.
  EXPECT_EQ(dprintf_basic_categories, 7u | (1u << D_SECURITY) | (1u << D_COMMAND));
  dprintf(D_SECURITY, "security\n");
  dprintf(D_COMMAND, "command\n");
  dprintf(D_ALWAYS, "nowhere\n");
  const std::string text = quarlo_test::read_file(dir / "Sec");
  EXPECT_NE(text.find("security\n"), std::string::npos);
  EXPECT_NE(text.find("command\n"), std::string::npos);
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  // The empty SCHEDD_LOG must not fall back to a default file name in LOG, and the shared path
  // gives one file.
  EXPECT_EQ(quarlo_test::list_dir(dir.path()), std::vector<std::string>{"Sec"});
}

TEST(LogSetup, ToolLogsToStandardErrorByDefault) {
  insert_config_knob("TOOL_DEBUG", "D_FULLDEBUG");
  dprintf_setup_for_tool("TOOL", nullptr, nullptr);
  EXPECT_TRUE(dprintf_logs_to_stderr());
  // D_FULLDEBUG is no category bit of its own here; it makes the two low categories verbose.
  EXPECT_EQ(dprintf_verbose_categories, 3u);
  // Capturing redirects the descriptor itself, so it works although the output was set up earlier.
  testing::internal::CaptureStderr();
  dprintf(D_FULLDEBUG, "verbose\n");
  dprintf_print_categories();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("verbose\n"), std::string::npos);
  EXPECT_NE(err.find("Daemon Log is logging: D_FULLDEBUG D_ALWAYS D_ERROR\n"), std::string::npos)
      << err;
}

TEST(LogSetupDeathTest, BadSizesAreFatal) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("MAX_TOOL_LOG", "-1");
  // The log directory is known by then: the report goes there.
  EXPECT_EXIT(dprintf_setup_from_params("TOOL", nullptr, 0), testing::ExitedWithCode(44), "");
  EXPECT_NE(quarlo_test::read_file(dir / "dprintf_failure.TOOL")
                .find("Invalid config MAX_TOOL_LOG = -1: MAX_TOOL_LOG must be an integer literal "
                      ">= 0 and may be followed by a units value\n errno: 22"),
            std::string::npos);
  // The first knob has to become valid, or the set-up would stop there again and never reach
  // MAX_DEFAULT_LOG.
  insert_config_knob("MAX_TOOL_LOG", "1");
  insert_config_knob("MAX_DEFAULT_LOG", "2 h");
  // Now the message is matched on the child's standard error; the case above accepted any output
  // there and read the report file instead.
  EXPECT_EXIT(dprintf_setup_from_params("TOOL", nullptr, 0), testing::ExitedWithCode(44),
              "MAX_DEFAULT_LOG must be a size, not a time");
}

TEST(LogSetupDeathTest, UnopenableMainLogIsFatalUnlessToldNotToPanic) {
  insert_config_knob("TOOL_LOG", "/nonexistent-dir/ToolLog");
  // Exit code 4 here, unlike the 44 for bad sizes. The text is a regular expression, hence the
  // escaped parentheses.
  EXPECT_EXIT(dprintf_setup_from_params("TOOL", nullptr, 0), testing::ExitedWithCode(4),
              "Cannot open log file '/nonexistent-dir/ToolLog': No such file or directory "
              "\\(TOOL_LOG names it, and its folder, usually LOG, must exist\\)");

  // Told not to panic, the set-up says once that it cannot open the file
  // and the main log becomes the null device: lines are counted and go
  // nowhere, not to the terminal either.
  dprintf_set_dont_panic(1);
  testing::internal::CaptureStderr();
  dprintf_setup_from_params("TOOL", nullptr, 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Can't open \"/nonexistent-dir/ToolLog\"\n"),
      std::string::npos);
  // Asserted, since the checks below dereference the list and take its first element.
  ASSERT_NE(DebugLogs, nullptr);
  ASSERT_EQ(DebugLogs->size(), 1u);
  EXPECT_EQ(DebugLogs->front().path, "NUL");
  // The count runs for the whole process, so only the difference across one call means anything.
  const int before = dprintf_message_count();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  dprintf(D_ALWAYS, "into the void\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(dprintf_message_count(), before + 1);
}

// Installation may run any number of times while other threads log: every
// setting a writer reads changes hands inside the logging lock. (Run under
// the ThreadSanitizer build, this must give no report.)
TEST(LogSetup, ReconfiguringWhileThreadsLogLosesNothing) {
  quarlo_test::TempDir dir;
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "log").c_str());
  insert_config_knob("TOOL_DEBUG", "");
  insert_config_knob("FILE_LOCK_VIA_MUTEX", "false");
  setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
  // A first set-up before the threads start gives their earliest lines a file to go to.
  dprintf_setup_from_params("TOOL", nullptr, 0);

  constexpr int threads = 4;
  constexpr int per_thread = 300;
  // Threads still writing. The loop below reconfigures until it reaches zero, so installation and
  // logging overlap for as long as possible.
  std::atomic<int> running{threads};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &running] {
      for (int i = 0; i < per_thread; ++i) dprintf(D_ALWAYS, "thread %d line %d\n", t, i);
      --running;
    });
  }
  // Every reconfiguration changes the lock path, its kind, keep-open, the
  // time format and the log directory's text.
  for (int round = 0; running.load() > 0 || round < 4; ++round) {
    const bool odd = round % 2 != 0;
    // Without clearing, the TOOL_LOCK of an odd round would survive into the next even one.
    clear_config_knobs();
    // The log path is the one setting that must stay the same, because the final count reads a
    // single file.
    insert_config_knob("TOOL_LOG", (dir / "log").c_str());
    insert_config_knob("TOOL_DEBUG", "");
    // The trailing slash changes the text but still names the same directory.
    insert_config_knob("LOG", odd ? (dir.path() + "/").c_str() : dir.path().c_str());
    if (odd) insert_config_knob("TOOL_LOCK", (dir / ("lock" + std::to_string(round % 4))).c_str());
    insert_config_knob("FILE_LOCK_VIA_MUTEX", round % 4 == 1 ? "true" : "false");
    insert_config_knob("DEBUG_TIME_FORMAT", odd ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
    dprintf_setup_from_params("TOOL", nullptr, 0);
  }
  for (std::thread& th : pool) th.join();

  std::map<std::string, int> seen;
  for (const std::string& line : quarlo_test::lines_of(quarlo_test::read_file(dir / "log"))) {
    const size_t at = line.find("thread ");
    // The header before the message varies with the time format, so lines are compared from
    // "thread " on; lines without it are not counted.
    if (at != std::string::npos) ++seen[line.substr(at)];
  }
  // 4 * 300 = 1200 distinct lines show that none was lost; the counts of 1 below show that none
  // was written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

}  // namespace
