#include "quarlo_procd/killfamily.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <set>

#include "tests/quarlo_procd/family_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_daemon_core.h"

namespace {

using quarlo::KillFamily;
using quarlo_test::FamilyTree;

std::set<int> member_pids(const KillFamily& family) {
  std::set<int> pids;
  for (const quarlo::FamilyMember& m : family.members()) pids.insert(m.pid);
  return pids;
}

// root(0) -> 1 -> 2: three levels.
FamilyTree three_levels() { return FamilyTree({{0, -1}, {1, 0}, {2, 1}}); }

bool wait_for_state(int pid, char want) {
  for (int i = 0; i < 500; ++i) {
    if (quarlo_test::process_state(pid) == want) return true;
    usleep(2000);
  }
  return false;
}

TEST(KillFamily, SnapshotListsEveryMemberOfAThreeLevelTree) {
  FamilyTree tree = three_levels();
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT);
  family.takesnapshot();
  EXPECT_EQ(member_pids(family), (std::set<int>{tree.pid(0), tree.pid(1), tree.pid(2)}));
  EXPECT_EQ(family.size(), 3);
  EXPECT_EQ(family.members().front().pid, tree.root());

  int32_t* pids = nullptr;
  ASSERT_EQ(family.currentfamily(pids), 3);
  EXPECT_EQ(std::set<int>(pids, pids + 3), member_pids(family));
  delete[] pids;
}

TEST(KillFamily, HardkillLeavesEveryMemberReapedBySigkill) {
  // The test is the subreaper, so it reaps the orphans too.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  quarlo_test::TestDaemonCore core;
  FamilyTree tree = three_levels();
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT);
  family.hardkill();

  for (int tag : {2, 1, 0}) {
    int status = quarlo_test::reap_member(tree.pid(tag));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << tag;
  }
}

TEST(KillFamily, SuspendStopsEveryMemberAndResumeContinuesThem) {
  quarlo_test::TestDaemonCore core;
  FamilyTree tree = three_levels();
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT);
  family.suspend();
  for (int tag : {0, 1, 2}) EXPECT_TRUE(wait_for_state(tree.pid(tag), 'T')) << tag;
  family.resume();
  for (int tag : {0, 1, 2}) EXPECT_TRUE(wait_for_state(tree.pid(tag), 'S')) << tag;
}

TEST(KillFamily, SoftkillContinuesStoppedMembersSoTheSignalTakes) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  quarlo_test::TestDaemonCore core;
  FamilyTree tree = three_levels();
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT);
  family.suspend();
  for (int tag : {0, 1, 2}) ASSERT_TRUE(wait_for_state(tree.pid(tag), 'T'));
  family.softkill(SIGTERM);
  for (int tag : {2, 1, 0}) {
    int status = quarlo_test::reap_member(tree.pid(tag));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << tag;
  }
}

TEST(KillFamily, SoftkillSendsContinueToAllThenTheSignalLastMemberFirst) {
  FamilyTree tree = three_levels();
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT, true);
  family.takesnapshot();
  std::vector<int> order;
  for (const auto& m : family.members()) order.push_back(m.pid);
  std::reverse(order.begin(), order.end());

  testing::internal::CaptureStdout();
  family.softkill(15);
  std::string expected;
  for (int sig : {18, 15}) {
    for (int pid : order) {
      expected += "KillFamily::safe_kill: about to kill pid " + std::to_string(pid) + " with sig " +
                  std::to_string(sig) + "\n";
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(KillFamily, AMemberThatExitsMovesItsCpuFromAliveToExited) {
  quarlo_test::TestDaemonCore core;
  FamilyTree tree({{0, -1, false, true}, {1, 0, true}});
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT);
  long sys_before = 0, user_before = 0;
  family.cpuTotals(sys_before, user_before);
  ASSERT_GE(user_before + sys_before, 1);

  quarlo_test::LogCapture log;
  kill(tree.pid(1), SIGKILL);
  // The root reaps it; wait until it is gone from the table.
  for (int i = 0; i < 500 && quarlo_test::process_state(tree.pid(1)) != 0; ++i) usleep(2000);
  long sys_after = 0, user_after = 0;
  family.cpuTotals(sys_after, user_after);
  EXPECT_EQ(family.size(), 1);
  EXPECT_EQ(user_after + sys_after, user_before + sys_before);
  // Only exited CPU is left of the burner: the live root has none.
  bool exited_logged = false;
  for (const std::string& line : log.lines()) {
    if (line.find("alive_cpu_user = 0, exited_cpu = " + std::to_string(user_before)) !=
        std::string::npos) {
      exited_logged = true;
    }
  }
  EXPECT_TRUE(exited_logged);
}

// root(0) -> {1, 2 -> 3 -> 4}; 2 is killed so that 3 is reparented away.
class Reparented : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.complete());
    family.takesnapshot();
    ASSERT_EQ(family.size(), 5);
    kill(tree.pid(2), SIGKILL);
    for (int i = 0; i < 500 && quarlo_test::parent_of(tree.pid(3)) == tree.pid(2); ++i) {
      usleep(2000);
    }
    for (int i = 0; i < 500 && quarlo_test::process_state(tree.pid(2)) != 0; ++i) usleep(2000);
  }
  FamilyTree tree{{{0, -1, false, true}, {1, 0}, {2, 0}, {3, 2}, {4, 3}}};
  KillFamily family{tree.root(), quarlo::PRIV_ROOT, true};
};

TEST_F(Reparented, TheMemberStaysWithItsDescendants) {
  family.takesnapshot();
  EXPECT_EQ(member_pids(family),
            (std::set<int>{tree.pid(0), tree.pid(1), tree.pid(3), tree.pid(4)}));
}

TEST_F(Reparented, AMemberWhoseParentIsOneStartsASecondRun) {
  if (quarlo_test::parent_of(tree.pid(3)) != 1) {
    GTEST_SKIP() << "orphans here go to a subreaper, not to pid 1";
  }
  family.takesnapshot();
  const auto& m = family.members();
  ASSERT_EQ(m.size(), 4u);
  ASSERT_EQ(m[2].ppid, 1);
  testing::internal::CaptureStdout();
  family.hardkill();
  auto line = [](int pid) {
    return "KillFamily::safe_kill: about to kill pid " + std::to_string(pid) + " with sig 9\n";
  };
  // Each run last member first: {0, 1}, then {3, 4}.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            line(m[1].pid) + line(m[0].pid) + line(m[3].pid) + line(m[2].pid));
}

TEST(KillFamily, SafeKillRefusesPidsZeroAndOne) {
  struct Case {
    int root;
    int pid;
  } cases[] = {{1234, 0}, {1234, 1}, {0, 1234}, {1, 1234}};
  for (const Case& c : cases) {
    KillFamily family(c.root, quarlo::PRIV_ROOT, true);
    testing::internal::CaptureStdout();
    family.safe_kill(c.pid, 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KillFamily::safe_kill: attempt to kill pid " + std::to_string(c.pid) + "!\n");
  }
  // Not in test-only mode either: nothing reaches the daemon core.
  quarlo_test::TestDaemonCore core;
  KillFamily family(1234, quarlo::PRIV_ROOT);
  family.safe_kill(1, 9);
  family.safe_kill(0, 9);
  EXPECT_EQ(core.signals_sent, 0);
}

TEST(KillFamily, CurrentFamilyOfAnEmptyFamilyWarnsAndGivesNothing) {
  quarlo_test::LogCapture log;
  KillFamily family(1234, quarlo::PRIV_ROOT);
  int32_t* pids = reinterpret_cast<int32_t*>(&family);
  EXPECT_EQ(family.currentfamily(pids), 0);
  EXPECT_EQ(pids, nullptr);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "KillFamily::currentfamily: WARNING: family_size is non-positive (0)"),
            lines.end());
}

}  // namespace
