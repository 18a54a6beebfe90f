/*
 * Exercises log rotation and the listing of rotated files by running the real logger in a
 * temporary directory and comparing the file names and contents left there. The shared-log cases
 * set up logging through configuration knobs and let several writers fill one log, once for each
 * kind of lock. The single-process cases install an output row directly, with limits so small that
 * a line or two makes a rotation due. Lines are then gathered back from current and rotated files
 * alike, so a lost or repeated line shows up as a wrong count. The last group checks how history
 * files are recognised and ordered by the time in their names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "quarlo_utils/files/directories/historyFileFinder.h"
#include "quarlo_utils/log_files/log_rotate.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_test_helpers.h"

namespace log_rotate_test {
namespace {

using quarlo_test::run_writers;

using namespace quarlo;
using quarlo_test::lines_of;
using quarlo_test::list_dir;
using quarlo_test::read_file;

// Accepts only base, a dot and 15 characters shaped like 20240101T000001: eight digits, a T at
// index 8, six digits. For base "Shared" that makes 6 + 16 = 22 characters, so "Shared.old" fails
// on its size alone. The digits are not checked to be a real date.
bool is_stamped(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 16 || name.compare(0, base.size() + 1, base + ".") != 0) {
    return false;
  }
  const std::string stamp = name.substr(base.size() + 1);
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8 ? stamp[i] != 'T' : !isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return true;
}

// Every rotated and current file of a log, its lines gathered.
std::vector<std::string> all_log_lines(const quarlo_test::TempDir& dir, const std::string& base) {
  std::vector<std::string> lines;
  for (const std::string& name : list_dir(dir.path())) {
    // This is a bare prefix match, so any other file whose name begins with base would be counted
    // in too.
    if (name.compare(0, base.size(), base) != 0) continue;
    for (const std::string& line : lines_of(read_file(dir / name))) lines.push_back(line);
  }
  return lines;
}

// The file "log" in dir without headers, taking categories 0 and 1; it
// rotates at max_log (bytes, or seconds with rotate_by_time) and keeps
// max_num old files.
DebugOutputConfig rotating_log(const quarlo_test::TempDir& dir, int64_t max_log, int max_num) {
  DebugOutputConfig row;
  row.path = dir / "log";
  row.categories = 3;
  row.max_log = max_log;
  row.max_num = max_num;
  row.header_flags = D_NOHEADER;
  return row;
}

// max_num is text because it goes into a knob, like the other settings. The lock and the state
// directory lie in the same temporary directory as the log, under names that do not begin with
// "Shared", so all_log_lines passes over them.
void configure_shared_log(const quarlo_test::TempDir& dir, bool via_mutex, const char* max_num) {
  setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
  insert_config_knob("LOG", dir.path().c_str());
  insert_config_knob("TOOL_LOG", (dir / "Shared").c_str());
  insert_config_knob("TOOL_LOCK", (dir / "locks/Shared.lock").c_str());
  insert_config_knob("MAX_TOOL_LOG", "4 K");
  insert_config_knob("MAX_NUM_TOOL_LOG", max_num);
  insert_config_knob("FILE_LOCK_VIA_MUTEX", via_mutex ? "true" : "false");
  insert_config_knob("TOOL_DEBUG", "");
  dprintf_setup_from_params("TOOL", nullptr, 0);
}

// The parameter is via_mutex: true locks through a named mutex, false through the lock file.
class SharedLog : public testing::TestWithParam<bool> {};

TEST_P(SharedLog, ForkedWritersLoseAndRepeatNoLine) {
  quarlo_test::TempDir dir;
  // A limit of 1000 files is far above what 600 short lines can fill at 4 KiB each, so no line may
  // vanish through the clean-up.
  configure_shared_log(dir, GetParam(), "1000");
  constexpr int writers = 4;
  constexpr int lines = 150;
  run_writers(writers, lines);

  std::map<std::string, int> seen;
  int rotations = 0;
  for (const std::string& line : all_log_lines(dir, "Shared")) {
    const size_t at = line.find("writer ");
    // The key starts at "writer ", which leaves out the header with its changing time.
    if (at != std::string::npos) ++seen[line.substr(at)];
    if (line.find("Now in new log file ") != std::string::npos) ++rotations;
  }
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < lines; ++i) {
      const std::string key = "writer " + std::to_string(w) + " line " + std::to_string(i);
      // Looking up a missing key inserts it with 0, so a lost line fails here as 0 against 1 and a
      // repeated one as 2.
      EXPECT_EQ(seen[key], 1) << key;
    }
  }
  // The loop above has put every expected key in the map, so a larger size means lines nobody
  // wrote, such as torn or merged ones.
  EXPECT_EQ(seen.size(), static_cast<size_t>(writers * lines));
  EXPECT_GE(rotations, 5);
  // Each rotation made its own file: a stamped one for every rotation that
  // the clean-up left alone ("Shared.old" takes the rest).
  int rotated_files = 0;
  for (const std::string& name : list_dir(dir.path())) {
    if (is_stamped(name, "Shared") || name == "Shared.old") ++rotated_files;
  }
  EXPECT_EQ(rotated_files, rotations);
}

TEST_P(SharedLog, ConfiguredNumberOfRotatedFilesIsKept) {
  quarlo_test::TempDir dir;
  configure_shared_log(dir, GetParam(), "3");
  run_writers(3, 250);
  int stamped = 0;
  bool has_old = false;
  for (const std::string& name : list_dir(dir.path())) {
    if (is_stamped(name, "Shared")) ++stamped;
    if (name == "Shared.old") has_old = true;
  }
  // The limit of 3 counts "Shared.old" as well: two stamped files and the old one.
  EXPECT_EQ(stamped, 2);
  EXPECT_TRUE(has_old);
  std::map<std::string, int> seen;
  for (const std::string& line : all_log_lines(dir, "Shared")) {
    const size_t at = line.find("writer ");
    if (at != std::string::npos) {
      // Old lines may be gone here, since the clean-up drops files, so the test asks only that no
      // line turns up twice.
      EXPECT_EQ(++seen[line.substr(at)], 1) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByLockKind, SharedLog, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("NamedMutex") : std::string("LockFile");
                         });

TEST(LogRotation, SingleRotatedFileIsReplaced) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row = rotating_log(dir, 100, 1);
  dprintf_install_outputs(&row, 1);
  // Each line is 63 bytes with its number, space and newline, so two of them pass the limit of 100
  // and six lines rotate the log more than once.
  const std::string filler(60, 'x');
  for (int i = 0; i < 6; ++i) dprintf(D_ALWAYS, "%d %s\n", i, filler.c_str());
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"log", "log.old"}));
  const std::string old = read_file(dir / "log.old");
  EXPECT_NE(old.find("Saving log file to \"" + dir / "log.old" + "\"\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "log").find("Now in new log file " + dir / "log" + "\n"),
            std::string::npos);
}

TEST(LogRotation, FailedRenameAndCopyKeepTheLog) {
  quarlo_test::TempDir dir;
  // A directory with something in it where the rotated file should go:
  // neither a rename nor a copy can put the log there.
  mkdir((dir / "log.old").c_str(), 0755);
  FILE* blocker = fopen((dir / "log.old/keep").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  fclose(blocker);
  // The first line is 59 bytes against a limit of 50, so a rotation is due by the second line.
  // When it fails, the log must keep its text, take the warning and go on taking lines.
  DebugOutputConfig row = rotating_log(dir, 50, 1);
  dprintf_install_outputs(&row, 1);
  dprintf(D_ALWAYS, "early line that must survive, long enough to fill the file\n");
  dprintf(D_ALWAYS, "next line\n");
  const std::string text = read_file(dir / "log");
  EXPECT_NE(text.find("early line that must survive"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING: Failed to rotate old log into file " + dir / "log.old" +
                      "!\n       Perhaps another process is keeping log files open?\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("next line\n"), std::string::npos);
}

TEST(LogRotation, TimeLimitRotatesAtThePeriodBoundary) {
  quarlo_test::TempDir dir;
  // The expected name below is built with gmtime_r, so local time has to be UTC for the two to
  // agree.
  setenv("TZ", "UTC", 1);
  const int64_t now = time(nullptr);
  // Start of the current hour: at 1700000000 the remainder is 800, which gives 1699999200.
  const int64_t boundary = now - now % 3600;
  FILE* f = fopen((dir / "log").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  DebugOutputConfig row = rotating_log(dir, 3600, 2);
  row.rotate_by_time = true;

  // Started within the current period: no rotation, however old the file.
  struct utimbuf times = {static_cast<time_t>(boundary), static_cast<time_t>(boundary)};
  utime((dir / "log").c_str(), &times);
  dprintf_install_outputs(&row, 1);
  dprintf(D_ALWAYS, "same period\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"log"});

  // Started 60 seconds before the boundary: the first line after it rotates,
  // into a file named for the period the old file covered.
  times = {static_cast<time_t>(boundary - 60), static_cast<time_t>(boundary - 60)};
  // The line just logged moved the file's time to now, so it is set back again before the output
  // is installed anew.
  utime((dir / "log").c_str(), &times);
  dprintf_install_outputs(&row, 1);
  dprintf(D_ALWAYS, "next period\n");
  struct tm tm {};
  // The name carries the start of the period, not the file's own time: with a boundary at 22:00:00
  // the file dates from 21:59:00 and is stamped 210000.
  const time_t period_start = static_cast<time_t>(boundary - 3600);
  gmtime_r(&period_start, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "log.%Y%m%dT%H%M%S", &tm);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"log", stamp}));
  // The length reported is the whole period of 3600 seconds, although the file's time lies only 60
  // seconds before the boundary.
  EXPECT_NE(read_file(dir / stamp).find("MaxLog = 3600 sec, length = 3600\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "log").find("next period\n"), std::string::npos);
}

TEST(LogRotation, CleanupFoldsTheOldestIntoOld) {
  quarlo_test::TempDir dir;
  const char* stamps[] = {"20240101T000001", "20240101T000002", "20240101T000003",
                          "20240101T000004"};
  for (const char* s : stamps) {
    FILE* f = fopen((dir / (std::string("log.") + s)).c_str(), "w");
    // Each file holds its own stamp, so the content of log.old later tells which file ended up
    // there.
    fputs(s, f);
    fclose(f);
  }
  // Not rotated files of this log.
  for (const char* other : {"log.1", "logx.old", "log.20240101T00000"}) {
    fclose(fopen((dir / other).c_str(), "w"));
  }
  set_rotation_base((dir / "log").c_str());
  // Four stamped files under a limit of 3 leave the two newest and log.old. The current log does
  // not even exist, and the look-alikes stay: "log.20240101T00000" is one digit short.
  EXPECT_EQ(cleanup_rotated_logs(3), 0);
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"log.1", "log.20240101T00000", "log.20240101T000003",
                                      "log.20240101T000004", "log.old", "logx.old"}));
  // The oldest surviving lines are those of the second-oldest file.
  EXPECT_EQ(read_file(dir / "log.old"), "20240101T000002");
}

TEST(LogRotation, SuffixesAndAlignment) {
  setenv("TZ", "UTC", 1);
  tzset();
  // A limit of one file gives the fixed suffix "old", a higher one a time stamp, and a suffix
  // passed in wins over both.
  EXPECT_STREQ(rotation_suffix(nullptr, 1, 1700000000), "old");
  EXPECT_STREQ(rotation_suffix(nullptr, 2, 1700000000), "20231114T221320");
  EXPECT_STREQ(rotation_suffix("given", 2, 0), "given");
  // 1700000000 is 800 seconds past a full hour, so it goes back to 1699999200; a period of 0
  // leaves the time alone.
  EXPECT_EQ(align_rotation_time(1700000000, 3600), 1699999200);
  EXPECT_EQ(align_rotation_time(1700000000, 0), 1700000000);
}

TEST(LogRotation, TwoRotationsInOneSecondKeepBothFiles) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row = rotating_log(dir, 20, 10);
  dprintf_install_outputs(&row, 1);
  // Each line is 22 bytes against a limit of 20, so every line after the first needs a rotation:
  // four for five lines. They normally fall within one second, where names stamped to the second
  // would collide and one file would replace another.
  for (int i = 0; i < 5; ++i) dprintf(D_ALWAYS, "line %d fills the file\n", i);
  int stamped = 0;
  for (const std::string& name : list_dir(dir.path())) stamped += is_stamped(name, "log");
  EXPECT_EQ(stamped, 4);
  std::map<std::string, int> seen;
  for (const std::string& line : all_log_lines(dir, "log")) {
    if (line.find("fills the file") != std::string::npos) ++seen[line];
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace

namespace {

TEST(HistoryFiles, ListedOldestFirstWithTheCurrentFileLast) {
  quarlo_test::TempDir dir;
  setenv("TZ", "UTC", 1);
  tzset();
  // Two stamp forms count, the compact one and the one with dashes and colons. A trailing Z, a
  // stamp without seconds, "old" and another base name do not.
  for (const char* name : {"history.20240102T000000", "history.20231231T235959",
                           "history.2024-01-01T12:00:00", "history.20240101T000000Z",
                           "history.20240101T0000", "history.old", "other.20240101T000000"}) {
    fclose(fopen((dir / name).c_str(), "w"));
  }
  quarlo::insert_config_knob("HISTORY", (dir / "history").c_str());
  int count = -1;
  char** list = quarlo::list_history_files("HISTORY", &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 3);  // no current file
  EXPECT_EQ(std::string(list[0]), dir / "history.20231231T235959");
  EXPECT_EQ(std::string(list[1]), dir / "history.2024-01-01T12:00:00");
  EXPECT_EQ(std::string(list[2]), dir / "history.20240102T000000");
  // The list ends in a null entry that count leaves out, and the caller hands each list back to
  // release_history_file_list.
  EXPECT_EQ(list[3], nullptr);
  quarlo::release_history_file_list(list);

  fclose(fopen((dir / "history").c_str(), "w"));
  list = quarlo::list_history_files("HISTORY", &count);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::string(list[3]), dir / "history");
  EXPECT_EQ(list[4], nullptr);
  quarlo::release_history_file_list(list);

  int64_t t = 0;
  EXPECT_TRUE(quarlo::is_history_file("/any/history.20240102T000000", &t));
  // Midnight of 2 January 2024 in UTC, which is why TZ is set above; the directory part of the
  // path is ignored.
  EXPECT_EQ(t, 1704153600);
  EXPECT_FALSE(quarlo::is_history_file("history.20240101T000000Z", &t));
  EXPECT_EQ(t, -1);
  count = 99;
  EXPECT_EQ(quarlo::list_history_files("UNSET_KNOB", &count), nullptr);
  // With the knob unset the result is null and count keeps its earlier value, so callers must test
  // the pointer first.
  EXPECT_EQ(count, 99);
}

}  // namespace
}  // namespace log_rotate_test
