// Logs of a process running as root, in a log directory another account
// owns: what that account plants at the log's name, at its rotated names or
// at the failure report's name is never followed nor written. Each case
// runs in a child process of its own, with its own logging set-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/foreign_directory.h"
#include "tests/support/log_test_helpers.h"

namespace log_files_foreign_directory_test {
namespace {

using quarlo_test::ForeignDirectory;

enum class Plant { Link, ForeignFile, HardLink };

void plant(const ForeignDirectory& dir, Plant what, const std::string& name) {
  switch (what) {
    case Plant::Link: dir.plant_link(name); break;
    case Plant::ForeignFile: dir.plant_file(name, "planted line\n"); break;
    case Plant::HardLink: dir.plant_hard_link(name); break;
  }
}

// Sets up TOOL's log "ToolLog" in the directory, rotated past 4 KiB into
// max_num files, and writes `lines` numbered lines; the child's exit status.
int log_lines(const ForeignDirectory& dir, const char* max_num, int lines) {
  const int status = quarlo_test::run_in_child([&] {
    quarlo::insert_config_knob("LOG", dir.path().c_str());
    quarlo::insert_config_knob("TOOL_LOG", dir.path("ToolLog").c_str());
    quarlo::insert_config_knob("MAX_TOOL_LOG", "4 K");
    quarlo::insert_config_knob("MAX_NUM_TOOL_LOG", max_num);
    quarlo::insert_config_knob("TOOL_DEBUG", "");
    quarlo::dprintf_setup_from_params("TOOL", nullptr, 0);
    for (int i = 0; i < lines; ++i) {
      quarlo::dprintf(D_ALWAYS, "line %d of the tool's own, long enough to rotate soon\n", i);
    }
    return 0;
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogFilesInAForeignDirectory, NothingPlantedIsFollowedOrWritten) {
  if (!ForeignDirectory::usable()) GTEST_SKIP() << "needs root to hand a directory to nobody";
  const struct {
    const char* what;
    Plant plant;
    const char* name;  // where it is planted
    const char* max_num;
  } cases[] = {
      {"a link at the log", Plant::Link, "ToolLog", "1"},
      {"another's file at the log", Plant::ForeignFile, "ToolLog", "1"},
      {"a second name of the victim at the log", Plant::HardLink, "ToolLog", "1"},
      // Rotated names: the rotation takes the name, never its target.
      {"a link at the rotated name", Plant::Link, "ToolLog.old", "1"},
      {"a link at the oldest of three", Plant::Link, "ToolLog.old", "3"},
      {"another's file at the rotated name", Plant::ForeignFile, "ToolLog.old", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForeignDirectory dir;
    plant(dir, c.plant, c.name);
    EXPECT_EQ(log_lines(dir, c.max_num, 300), 0);
    EXPECT_TRUE(dir.victim_untouched());
    EXPECT_TRUE(dir.is_roots_own_file("ToolLog"));
    const std::string log = quarlo_test::read_file(dir.path("ToolLog"));
    EXPECT_NE(log.find("line 299 of the tool's own"), std::string::npos);
    EXPECT_EQ(log.find("planted line"), std::string::npos);
    // It rotated: the old lines moved to a file of root's.
    EXPECT_TRUE(dir.is_roots_own_file("ToolLog.old"));
    EXPECT_NE(quarlo_test::read_file(dir.path("ToolLog.old")).find("of the tool's own"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace log_files_foreign_directory_test
