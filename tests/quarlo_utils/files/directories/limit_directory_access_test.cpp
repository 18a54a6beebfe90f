/*
 * Checks the rule that confines a shadow process to a list of directories. Most tests build a
 * scratch tree with ShadowWithLimit, which also switches the subsystem to shadow. They then set
 * LIMIT_DIRECTORY_ACCESS where a limit is wanted, make one initialising call with init=true, and
 * ask about single paths. The list comes from the knob, the job's own list and the spool
 * directory, and paths are judged after links and ".." are resolved.
 */
#include "quarlo_utils/files/directories/limit_directory_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

// The knob is left to each test, so that one of them can run without a limit. scratch has to stay
// the first member, because the paths below it are built from it in declaration order.
struct ShadowWithLimit {
  TempDir scratch;
  std::string allowed = scratch / "allowed";
  std::string other = scratch / "other";
  std::string spool = scratch / "spool";
  ShadowWithLimit() {
    mkdir(allowed.c_str(), 0755);
    mkdir((allowed + "/deeper").c_str(), 0755);
    mkdir(other.c_str(), 0755);
    mkdir(spool.c_str(), 0755);
    replace_mySubSystem("SHADOW", SUBSYSTEM_TYPE_SHADOW);
  }
};

TEST(ShadowAccess, OutsideTheShadowEverythingIsAllowed) {
  // The limit does not cover /etc/passwd, so a true answer can only come from not being a shadow.
  insert_config_knob("LIMIT_DIRECTORY_ACCESS", "/nowhere");
  EXPECT_TRUE(allow_shadow_access("/etc/passwd", true));
  EXPECT_TRUE(allow_shadow_access("/etc/passwd"));
}

TEST(ShadowAccess, WithoutALimitEveryPathIsAllowed) {
  ShadowWithLimit s;
  EXPECT_TRUE(allow_shadow_access(nullptr, true));
  EXPECT_TRUE(allow_shadow_access((s.other + "/f").c_str()));
}

TEST(ShadowAccess, LimitAllowsItsTreeAndSpoolAndDeniesTheRest) {
  ShadowWithLimit s;
  quarlo_test::PlainLogCapture log(s.scratch);
  insert_config_knob("LIMIT_DIRECTORY_ACCESS", s.allowed.c_str());
  // With a null path the call only builds the list. The spool, given as fourth argument, goes in
  // twice: as itself and with ".tmp" added.
  EXPECT_TRUE(allow_shadow_access(nullptr, true, nullptr, s.spool.c_str()));
  EXPECT_NE(log.text().find("LIMIT_DIRECTORY_ACCESS = " + s.allowed + "/," + s.spool + "/," +
                            s.spool + ".tmp/"),
            std::string::npos)
      << log.text();

  // List entries end in a slash, which is why "allowed-sibling" does not pass as a prefix match of
  // "allowed", while the bare directory "allowed" still does.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {s.allowed + "/new-file", true},
      {s.allowed + "/deeper/x", true},
      {s.allowed, true},
      {s.spool + "/job.log", true},
      {s.other + "/f", false},
      {s.allowed + "/../other/f", false},       // resolved before comparing
      {s.scratch / "ALLOWED/new-file", false},  // another name on this host
      {s.scratch / "allowed-sibling", false},
      {"/dev/null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(allow_shadow_access(c.path.c_str()), c.allowed);
  }
  // The denial is logged with the path as the caller wrote it.
  EXPECT_NE(
      log.text().find("Access DENIED to file " + s.other + "/f due to LIMIT_DIRECTORY_ACCESS\n"),
      std::string::npos);
}

TEST(ShadowAccess, LinkOutOfTheAllowedTreeIsDenied) {
  ShadowWithLimit s;
  quarlo_test::write_file(s.other + "/secret", "x");
  ASSERT_EQ(symlink((s.other + "/secret").c_str(), (s.allowed + "/innocent").c_str()), 0);
  insert_config_knob("LIMIT_DIRECTORY_ACCESS", s.allowed.c_str());
  allow_shadow_access(nullptr, true);
  EXPECT_FALSE(allow_shadow_access((s.allowed + "/innocent").c_str()));

  // Links to nothing yet: opening them would create the file at the target.
  ASSERT_EQ(symlink((s.other + "/planted").c_str(), (s.allowed + "/dangling").c_str()), 0);
  // A relative target counts from the link's own directory: allowed/../other/planted is
  // other/planted, outside the tree.
  ASSERT_EQ(symlink("../other/planted", (s.allowed + "/relative").c_str()), 0);
  // Two hops: chained leads to dangling, which leads to other/planted, so following one link only
  // would wrongly allow it.
  ASSERT_EQ(symlink("dangling", (s.allowed + "/chained").c_str()), 0);
  // The target does not exist yet but would be created at allowed/deeper/new, which is inside.
  ASSERT_EQ(symlink("deeper/new", (s.allowed + "/inside").c_str()), 0);
  // A link to itself never resolves to a location, and the answer is then a denial.
  ASSERT_EQ(symlink("loop", (s.allowed + "/loop").c_str()), 0);
  EXPECT_FALSE(allow_shadow_access((s.allowed + "/dangling").c_str()));
  EXPECT_FALSE(allow_shadow_access((s.allowed + "/relative").c_str()));
  EXPECT_FALSE(allow_shadow_access((s.allowed + "/chained").c_str()));
  EXPECT_TRUE(allow_shadow_access((s.allowed + "/inside").c_str()));
  EXPECT_FALSE(allow_shadow_access((s.allowed + "/loop").c_str()));
}

TEST(ShadowAccess, JobListAndRelativePaths) {
  ShadowWithLimit s;
  EXPECT_TRUE(allow_shadow_access(nullptr, true, (s.other + "," + s.allowed).c_str()));
  char* saved = getcwd(nullptr, 0);
  // Relative paths are judged from the working directory: "../spool/x" becomes spool/x, which is
  // denied because no spool was passed when initialising here.
  ASSERT_EQ(chdir(s.allowed.c_str()), 0);
  EXPECT_TRUE(allow_shadow_access("relative-file"));
  EXPECT_FALSE(allow_shadow_access("../spool/x"));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(saved), 0);
  free(saved);
}

TEST(ShadowAccessDeathTest, CheckingBeforeInitialisingOrWithInitialisingArguments) {
  replace_mySubSystem("SHADOW", SUBSYSTEM_TYPE_SHADOW);
  // EXPECT_EXIT runs its statement in a child process, so neither the exit with code 4 nor the
  // initialising call further down affects this process.
  EXPECT_EXIT(allow_shadow_access("/x"), testing::ExitedWithCode(4),
              "allow_shadow_access\\(\\) invoked before intialized");
  EXPECT_EXIT(
      {
        allow_shadow_access(nullptr, true);
        allow_shadow_access("/x", false, "list");
      },
      testing::ExitedWithCode(4), "invoked with init=false and job_ad_whitelist!=NULL");
}

}  // namespace
