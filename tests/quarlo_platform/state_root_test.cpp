/*
 * Checks where the state root is placed and whose directory is accepted for it. The fixture clears
 * the variables that steer the choice and makes a temporary directory stand in for the shared one.
 * Tests then set one variable, prepare a directory and call state_root, either as the current
 * account or through as_nobody in a forked child. Those that need a second account are skipped
 * unless run as root.
 */
#include "quarlo_platform/files/state_root.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using quarlo_platform::default_state_root;
using quarlo_platform::state_root;

// TMPDIR leads to a directory that other accounts can write to, so the default root of an ordinary
// account is created inside the test's own space.
class StateRoot : public testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.c_str(), 01777);  // shared, like /tmp
    unsetenv("QUARLO_STATE_ROOT");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Runs body as nobody in a child; its exit status (0 = every check held).
  int as_nobody(const std::function<int()>& body) {
    // The change of account happens in a child because it cannot be undone: the test process has
    // to stay root for its remaining steps and its cleanup.
    const pid_t pid = fork();
    if (pid == 0) {
      // Groups go first and the user id last, since a process that has given up root may no longer
      // change its groups.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(100);
      }
      // _exit skips the destructors and exit handlers the child inherited, which belong to the
      // parent's run of the test.
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 and 101 stand apart from the small numbers the bodies return, so a failed setup is not
    // taken for a failed check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  }
  quarlo_test::TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order they are declared.
  const std::string dir_ = tmp_.path();
};

TEST_F(StateRoot, NamedByTheVariableWhenSet) {
  // Nothing has created this directory yet, so state_root has to make it.
  setenv("QUARLO_STATE_ROOT", (dir_ + "/chosen").c_str(), 1);
  std::string root;
  ASSERT_TRUE(state_root(&root));
  EXPECT_EQ(root, dir_ + "/chosen");
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StateRoot, DefaultBelongsToTheAccountAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  EXPECT_EQ(default_state_root(), "/run/quarlo");
  const std::string mine = dir_ + "/quarlo-65534";
  EXPECT_EQ(as_nobody([&] {
              std::string root;
              if (default_state_root() != mine || !state_root(&root) || root != mine) return 1;
              struct stat st {};
              // lstat looks at the entry itself, so a link to a suitable directory would not pass
              // for one.
              if (lstat(root.c_str(), &st) != 0) return 2;
              if ((st.st_mode & 07777) != 0700 || st.st_uid != 65534) return 3;
              // With a runtime directory of its own, the root lives there.
              setenv("XDG_RUNTIME_DIR", "/run/user/65534", 1);
              return default_state_root() == "/run/user/65534/quarlo" ? 0 : 4;
            }),
            0);
}

TEST_F(StateRoot, DefaultMadeFirstByAnotherAccountIsRefusedByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  // Someone else got there first.
  const std::string squatted = dir_ + "/quarlo-65534";
  // Made by root, so the default path of uid 65534 is taken by a different owner before that
  // account first asks.
  ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0);
  EXPECT_EQ(as_nobody([&] {
              std::string root;
              std::string problem;
              if (state_root(&root, &problem) || errno != EACCES) return 1;
              const std::string named =
                  "Refusing directory \"" + squatted + "\": it belongs to root";
              // Only the start of the message is compared, and what follows the owner is left
              // open.
              return problem.rfind(named, 0) == 0 ? 0 : 2;
            }),
            0);
}

// A root process takes a configured state root only when it is a real
// directory of root's that no other account may write to; the refusal
// names the directory and says why. Another account takes its own choice.
TEST_F(StateRoot, RootRefusesAConfiguredRootAnotherAccountCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another account";
  const std::string chosen = dir_ + "/chosen";
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool link;            // chosen is a link to a directory of root's
    std::string refusal;  // "" when taken
  } cases[] = {
      {"root's own", 0, 0700, false, ""},
      {"root's, readable by all", 0, 0755, false, ""},
      {"another account's", 65534, 0700, false,
       "Refusing directory \"" + chosen +
           "\": it belongs to nobody (uid 65534), not to this "
           "account (root (uid 0))"},
      {"writable by its group", 0, 0770, false,
       "Refusing directory \"" + chosen + "\": other accounts may write to it"},
      {"writable by all, even sticky", 0, 01777, false,
       "Refusing directory \"" + chosen + "\": other accounts may write to it"},
      {"a link", 0, 0700, true, "Refusing \"" + chosen + "\": it is not a directory"},
  };
  setenv("QUARLO_STATE_ROOT", chosen.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry from the round before may be a directory or a link. One of the two calls removes
    // it and the other fails, so their results are not looked at.
    rmdir(chosen.c_str());
    unlink(chosen.c_str());
    if (c.link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), chosen.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(chosen.c_str(), 0700), 0);
      ASSERT_EQ(chown(chosen.c_str(), c.owner, c.owner), 0);
      // The mode passed to mkdir is cut by the umask: with 022, 0770 would become 0750 and the
      // group case would test nothing. chmod sets it exactly.
      ASSERT_EQ(chmod(chosen.c_str(), c.mode), 0);
    }
    std::string root;
    std::string problem;
    errno = 0;
    EXPECT_EQ(state_root(&root, &problem), c.refusal.empty());
    EXPECT_EQ(problem, c.refusal);
    std::string untrusted;
    // Answers the reverse question: true with the same text when the root is refused, false with
    // an empty text when it is taken.
    EXPECT_EQ(quarlo_platform::untrusted_root_state_root(&untrusted), !c.refusal.empty());
    EXPECT_EQ(untrusted, c.refusal);
  }
  // The account that owns it takes its own choice, and root's.
  for (uid_t owner : {65534u, 0u}) {
    rmdir(chosen.c_str());
    unlink(chosen.c_str());
    ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);
    ASSERT_EQ(chown(chosen.c_str(), owner, owner), 0);
    // The second round has the directory owned by root with mode 0755, which uid 65534 cannot
    // write to, yet its choice is still accepted.
    EXPECT_EQ(as_nobody([&] {
                std::string root;
                std::string problem;
                if (!state_root(&root, &problem) || root != chosen) return 1;
                return quarlo_platform::untrusted_root_state_root(&problem) ? 2 : 0;
              }),
              0)
        << owner;
  }
}

}  // namespace
