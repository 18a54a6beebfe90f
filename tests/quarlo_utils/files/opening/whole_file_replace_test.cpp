#include "quarlo_utils/files/opening/whole_file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"

namespace whole_file_replace_test {
namespace {

using quarlo::replace_whole_file;
using quarlo::WholeFileFailure;
using quarlo::WholeFileReplacement;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::write_file;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The new content lands whole under the name, with its mode, no copy left
// beside it, and a link planted at the copy's name is replaced, never
// followed.
TEST(WholeFileReplace, ReplacesTheFileWholeAndNeverFollowsALinkAtTheCopy) {
  TempDir dir;
  const std::string file = dir / "daemon.pid";
  const std::string elsewhere = dir / "elsewhere";
  write_file(file, "old\n");
  write_file(elsewhere, "not ours to write\n");
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (file + ".new").c_str()));
  WholeFileFailure failure;
  ASSERT_TRUE(replace_whole_file(file, "4242\n", "pid file", &failure)) << failure.text;
  EXPECT_EQ("4242\n", read_file(file));
  EXPECT_EQ("not ours to write\n", read_file(elsewhere));
  EXPECT_FALSE(exists(file + ".new"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

// Each way a replacement fails keeps the old content and says which step
// failed on which file, with the host's reason.
TEST(WholeFileReplace, EachFailureKeepsTheOldContentAndGivesTheReason) {
  struct Case {
    const char* what;
    const char* name;         // under the temporary folder
    bool hook_fails;          // the step before the rename refuses (EAGAIN)
    bool target_is_a_folder;  // the rename cannot replace it
    bool reported_as_opened;
    std::string expected_text;  // after the folder's path
  };
  const Case cases[] = {
      {"a folder that is missing", "missing/daemon.pid", false, false, false,
       "Can't open pid file {}/missing/daemon.pid (No such file or directory)"},
      {"the step before the rename refuses", "daemon.pid", true, false, false,
       "Can't write pid file {}/daemon.pid (Resource temporarily unavailable)"},
      {"a folder in the file's place", "daemon.pid", false, true, false,
       "failed to rotate {}/daemon.pid.new to {}/daemon.pid (Is a directory)"},
      {"a folder in the place of a file reported as opened", "daemon.pid", false, true, true,
       "Can't open pid file {}/daemon.pid (Is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / c.name;
    if (c.target_is_a_folder) {
      ASSERT_EQ(0, ::mkdir(file.c_str(), 0755));
    } else {
      write_file(dir / "daemon.pid", "old\n");
    }
    WholeFileReplacement how;
    if (c.hook_fails) {
      how.before_rename = [](int) {
        errno = EAGAIN;
        return false;
      };
    }
    how.reported_as_opened = c.reported_as_opened;
    int kept = -1;
    how.kept_descriptor = &kept;
    WholeFileFailure failure;
    EXPECT_FALSE(replace_whole_file(file, "4242\n", "pid file", &failure, how));
    std::string expected = c.expected_text;
    for (size_t at = expected.find("{}"); at != std::string::npos; at = expected.find("{}")) {
      expected.replace(at, 2, dir.path());
    }
    EXPECT_EQ(expected, failure.text);
    EXPECT_EQ(-1, kept);
    if (!c.target_is_a_folder) {
      EXPECT_EQ("old\n", read_file(dir / "daemon.pid"));
    }
    // A copy stays only where a rename of it is what the log reports; a
    // file reported as opened in place leaves none.
    EXPECT_EQ(c.target_is_a_folder && !c.reported_as_opened, exists(file + ".new"));
  }
}

}  // namespace
}  // namespace whole_file_replace_test
