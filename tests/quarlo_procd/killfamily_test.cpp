#include "quarlo_procd/killfamily.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "quarlo_procapi/procapi.h"
#include "tests/quarlo_procd/family_tree.h"
#include "tests/quarlo_procd/real_core_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/pid_namespace.h"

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

// A snapshot reads the process table a fixed number of times, however many
// members it samples: read once per member, a family of hundreds on a busy
// host took minutes to kill.
TEST(KillFamily, ASnapshotReadsTheProcessTableAFixedNumberOfTimes) {
  FamilyTree tree({{0, -1}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 4}, {6, 5}, {7, 0}});
  ASSERT_TRUE(tree.complete());
  KillFamily family(tree.root(), quarlo::PRIV_ROOT, true);
  auto table_reads = [] {
    quarlo::ProcApiQueryStatistics statistics;
    quarlo::ProcAPI::queryStatistics(statistics);
    return statistics.calls;
  };
  // The second snapshot also checks the members of the first.
  for (const char* which : {"first", "second"}) {
    const uint64_t before = table_reads();
    family.takesnapshot();
    EXPECT_EQ(family.size(), 8) << which;
    EXPECT_LE(table_reads() - before, 3u) << which;
  }
}

TEST(KillFamily, HardkillLeavesEveryMemberReapedBySigkill) {
  // The test is the subreaper, so it reaps the orphans too.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  quarlo_test::RealCoreWorld world;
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
  quarlo_test::RealCoreWorld world;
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
  quarlo_test::RealCoreWorld world;
  world.use_soft_kill_standin();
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
  quarlo_test::RealCoreWorld world;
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

// ---- In a PID namespace of the test's own, where an orphan's parent is 1
// and a pid can be reused on purpose.

// The words of each "key value..." line of a namespace's report.
std::map<std::string, std::vector<long>> report_lines(const std::string& text) {
  std::map<std::string, std::vector<long>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    for (long v; words >> v;) out[key].push_back(v);
  }
  return out;
}

void report(int fd, const std::string& key, const std::vector<long>& values) {
  std::string line = key;
  for (long v : values) line += " " + std::to_string(v);
  line += "\n";
  if (write(fd, line.data(), line.size()) < 0) _exit(3);
}

// Waits up to 10 s for the condition; false when it never held.
template <typename Condition>
bool await(Condition condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    usleep(2000);
  }
  return false;
}

// A counter at zero that the forks of the caller share; null when no
// shared memory could be had. Never unmapped: the namespace's end frees it.
std::atomic<int>* shared_counter() {
  void* memory = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) std::atomic<int>(0);
}

class KillFamilyInAPidNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  }
};

TEST_F(KillFamilyInAPidNamespace, AMemberWhoseParentIsOneStartsASecondRun) {
  quarlo_test::PidNamespaceRun run = quarlo_test::run_in_pid_namespace([](int out) {
    // root(0) -> {1, 2 -> 3 -> 4}; 2 dies, so 3 is the namespace's orphan.
    FamilyTree tree({{0, -1, false, true}, {1, 0}, {2, 0}, {3, 2}, {4, 3}});
    if (!tree.complete()) return 1;
    KillFamily family(tree.root(), quarlo::PRIV_ROOT, true);
    family.takesnapshot();
    kill(tree.pid(2), SIGKILL);
    if (!await([&] { return quarlo_test::parent_of(tree.pid(3)) == 1; })) return 2;
    if (!await([&] { return quarlo_test::process_state(tree.pid(2)) == 0; })) return 2;
    family.takesnapshot();
    std::vector<long> members;
    for (const quarlo::FamilyMember& m : family.members()) {
      members.push_back(m.pid);
      members.push_back(m.ppid);
    }
    report(out, "members", members);
    // What hardkill would signal, in order, on the report.
    dup2(out, 1);
    family.hardkill();
    return 0;
  });
  ASSERT_TRUE(run.ran) << run.problem;
  ASSERT_EQ(run.exit_status, 0) << run.output;

  const std::string members_line = run.output.substr(0, run.output.find('\n') + 1);
  std::vector<long> m = report_lines(members_line)["members"];  // pid, ppid pairs
  ASSERT_EQ(m.size(), 8u) << run.output;
  ASSERT_EQ(m[5], 1) << "the third member's parent is 1";
  auto line = [](long pid) {
    return "KillFamily::safe_kill: about to kill pid " + std::to_string(pid) + " with sig 9\n";
  };
  // Two runs, each last member first: {0, 1}, then {3, 4}.
  EXPECT_EQ(run.output.substr(members_line.size()),
            line(m[2]) + line(m[0]) + line(m[6]) + line(m[4]));
}

TEST_F(KillFamilyInAPidNamespace, AReusedPidIsANewProcessNotTheMember) {
  quarlo_test::PidNamespaceRun run = quarlo_test::run_in_pid_namespace(
      [](int out) {
        int ends[2];
        if (pipe(ends) != 0) return 1;
        struct Born {
          int index;
          int pid;
        };
        // The root's two children burn CPU, say who they are and wait. When
        // the second ends, the root starts another child and says so.
        pid_t root = fork();
        if (root == 0) {
          pid_t second = -1;
          for (int i = 0; i < 2; ++i) {
            pid_t child = fork();
            if (child == 0) {
              quarlo_test::burn_a_second_of_cpu();
              Born me{i, getpid()};
              if (write(ends[1], &me, sizeof me) < 0) _exit(1);
              for (;;) pause();
            }
            if (i == 1) second = child;
          }
          for (;;) {
            pid_t gone = waitpid(-1, nullptr, 0);
            if (gone == second) {
              pid_t child = fork();
              if (child == 0) {
                for (;;) pause();
              }
              Born replacement{2, child};
              if (write(ends[1], &replacement, sizeof replacement) < 0) _exit(1);
            } else if (gone < 0 && errno == ECHILD) {
              pause();
            }
          }
        }
        close(ends[1]);
        int born[3] = {-1, -1, -1};
        // A report comes once a child has used its second of processor time;
        // the bound is only a backstop, within the namespace's own.
        auto receive = [&] {
          pollfd p{ends[0], POLLIN, 0};
          Born b{};
          if (poll(&p, 1, 60000) != 1 || read(ends[0], &b, sizeof b) != sizeof b) return false;
          if (b.index < 0 || b.index > 2) return false;
          born[b.index] = b.pid;
          return true;
        };
        if (!receive() || !receive()) return 2;

        KillFamily family(root, quarlo::PRIV_ROOT, true);
        long sys = 0, user = 0;
        family.cpuTotals(sys, user);
        report(out, "before", {sys + user});

        // The first child goes; a process outside the family takes its pid.
        kill(born[0], SIGKILL);
        if (!await([&] { return quarlo_test::process_state(born[0]) == 0; })) return 3;
        if (!quarlo_test::set_next_pid(born[0])) return 4;
        pid_t outsider = fork();
        if (outsider == 0) {
          for (;;) pause();
        }
        // The second goes; the root's new child takes its pid.
        if (!quarlo_test::set_next_pid(born[1])) return 4;
        kill(born[1], SIGKILL);
        if (!receive()) return 5;

        family.cpuTotals(sys, user);
        report(out, "after", {sys + user});
        report(out, "old", {born[0], born[1]});
        report(out, "new", {outsider, born[2]});
        report(out, "root", {root});
        std::vector<long> members;
        for (const quarlo::FamilyMember& m : family.members()) members.push_back(m.pid);
        report(out, "members", members);
        return 0;
      },
      120000);
  ASSERT_TRUE(run.ran) << run.problem;
  ASSERT_EQ(run.exit_status, 0) << run.output;
  auto r = report_lines(run.output);
  ASSERT_EQ(r["new"], r["old"]) << "both pids were taken again";
  ASSERT_GE(r["before"].at(0), 2) << "the two members' CPU seconds were seen";

  // The outsider that has the first member's pid is not a member; the
  // root's new child is. Both old members' CPU moved to exited: the total
  // is unchanged, though the new processes have none.
  EXPECT_EQ(std::set<long>(r["members"].begin(), r["members"].end()),
            (std::set<long>{r["root"].at(0), r["new"].at(1)}));
  EXPECT_EQ(r["after"], r["before"]);
}

// The processes of the namespace other than its init and the body itself
// that have not ended, and how many of them are not stopped.
struct Survivors {
  int alive = 0;
  int running = 0;
};
Survivors survivors_in_namespace(int also_left_out = 0) {
  Survivors found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 1 || pid == getpid() || pid == also_left_out) continue;
    const char state = quarlo_test::process_state(pid);
    if (state == 0 || state == 'Z' || state == 'X') continue;
    ++found.alive;
    if (state != 'T' && state != 't') ++found.running;
  }
  closedir(proc);
  return found;
}

// A family that keeps growing while it is killed or suspended: its newest
// member forks the next one every 30 ms and then waits, a chain that a
// shared budget bounds and that never ends on its own. A kill that reports
// done leaves no member alive (none reparented away and forking on); a
// suspend leaves none running.
TEST_F(KillFamilyInAPidNamespace, AGrowingFamilyLeavesNoMemberBehind) {
  for (const bool kill_it : {true, false}) {
    SCOPED_TRACE(kill_it ? "hardkill" : "suspend");
    quarlo_test::PidNamespaceRun run = quarlo_test::run_in_pid_namespace(
        [kill_it](int out) {
          std::atomic<int>* budget = shared_counter();
          if (!budget) return 1;
          const pid_t root = fork();
          if (root == 0) {
            while (budget->fetch_add(1) < 60) {
              usleep(30000);
              const pid_t next = fork();
              if (next != 0) break;  // the parent waits; the child is the newest member
            }
            for (;;) pause();
          }
          if (!await([&] { return budget->load() >= 5; })) return 2;
          quarlo_test::RealCoreWorld world;
          KillFamily family(root, quarlo::PRIV_ROOT);
          if (kill_it) {
            family.hardkill();
          } else {
            family.suspend();
          }
          // Signals take effect at once, but give them a moment anyway: an
          // escaped member keeps running however long this waits.
          Survivors left;
          await([&] {
            left = survivors_in_namespace();
            return kill_it ? left.alive == 0 : left.running == 0;
          });
          report(out, "left", {left.alive, left.running, budget->load()});
          return 0;
        },
        120000);
    ASSERT_TRUE(run.ran) << run.problem;
    ASSERT_EQ(run.exit_status, 0) << run.output;
    const std::vector<long> left = report_lines(run.output)["left"];
    ASSERT_EQ(left.size(), 3u) << run.output;
    if (kill_it) {
      EXPECT_EQ(left[0], 0) << "members left alive after hardkill";
    } else {
      EXPECT_EQ(left[1], 0) << "members left running after suspend";
      EXPECT_GT(left[0], 0);
    }
  }
}

// Families that fork as fast as they can while they are killed or
// suspended: a chain whose newest member forks the next every 200 us, and a
// fan whose root forks a child every 200 us, each up to a shared budget.
// Neither outruns the kill or the suspension: none is left running.
TEST_F(KillFamilyInAPidNamespace, FastForkingChainsAndFansAreHeldWhole) {
  enum class Shape { Chain, Fan };
  const struct {
    const char* what;
    Shape shape;
    bool kill_it;
  } cases[] = {
      {"chain, hardkill", Shape::Chain, true},
      {"chain, suspend", Shape::Chain, false},
      {"fan, hardkill", Shape::Fan, true},
      {"fan, suspend", Shape::Fan, false},
  };
  constexpr int kBudget = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo_test::PidNamespaceRun run = quarlo_test::run_in_pid_namespace(
        [&c](int out) {
          std::atomic<int>* budget = shared_counter();
          if (!budget) return 1;
          const pid_t root = fork();
          if (root == 0) {
            while (budget->fetch_add(1) < kBudget) {
              usleep(200);
              const pid_t next = fork();
              if (c.shape == Shape::Chain && next != 0) break;  // the child forks on
              if (c.shape == Shape::Fan && next == 0) break;    // the root forks on
            }
            for (;;) pause();
          }
          if (!await([&] { return budget->load() >= 20; })) return 2;
          quarlo_test::RealCoreWorld world;
          KillFamily family(root, quarlo::PRIV_ROOT);
          const auto start = std::chrono::steady_clock::now();
          if (c.kill_it) {
            family.hardkill();
          } else {
            family.suspend();
          }
          const long took_ms =
              static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
          // Looked at once: whatever escaped would be running now.
          const Survivors left = survivors_in_namespace();
          report(out, "left", {left.alive, left.running, budget->load(), took_ms});
          return 0;
        },
        60000);
    ASSERT_TRUE(run.ran) << run.problem;
    ASSERT_EQ(run.exit_status, 0) << run.output;
    const std::vector<long> left = report_lines(run.output)["left"];
    ASSERT_EQ(left.size(), 4u) << run.output;
    EXPECT_EQ(left[1], 0) << "members left running; " << run.output;
    if (c.kill_it) {
      EXPECT_EQ(left[0], 0) << "members left alive after hardkill; " << run.output;
    } else {
      // The budget read 20 once 20 members had each counted themselves in
      // (the last of them possibly before its fork), so at least 20 are
      // held, alive.
      EXPECT_GE(left[0], 20) << run.output;
    }
  }
}

// Pins the calling process to one processor.
bool pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// A loaded host, made on purpose: once a fast-forking chain has grown, a
// real-time spinner takes its processor for a second while the kill runs on
// another, so no member can act on a signal for far longer than the kill's
// bound for members that do not move (100 ms here). Members that wait
// only for a processor are waited for, however long: the kill that reports
// done leaves none alive. (Bounded by the clock alone, it gave up while the
// chain was starved and left its members running on.)
TEST_F(KillFamilyInAPidNamespace, AChainStarvedOfProcessorIsKilledWhole) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "the chain and the kill need a processor each";
  constexpr int kBudget = 300;
  quarlo_test::PidNamespaceRun run = quarlo_test::run_in_pid_namespace(
      [&cpus](int out) {
        std::atomic<int>* budget = shared_counter();
        if (!budget) return 1;
        const pid_t root = fork();
        if (root == 0) {
          if (!pin_to(cpus[0])) _exit(1);
          while (budget->fetch_add(1) < kBudget) {
            usleep(200);
            if (fork() != 0) break;  // the child forks on
          }
          for (;;) pause();
        }
        if (!pin_to(cpus[1])) return 2;
        if (!await([&] { return budget->load() >= 20; })) return 3;
        int ready[2];
        if (pipe(ready) != 0) return 4;
        const pid_t spinner = fork();
        if (spinner == 0) {
          const sched_param top{1};
          const char taken =
              pin_to(cpus[0]) && sched_setscheduler(0, SCHED_FIFO, &top) == 0 ? 'y' : 'n';
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
          if (write(ready[1], &taken, 1) != 1) _exit(1);
          while (std::chrono::steady_clock::now() < end) {
          }
          _exit(0);
        }
        char taken = 'n';
        pollfd p{ready[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(ready[0], &taken, 1) != 1 || taken != 'y') return 5;

        quarlo_test::RealCoreWorld world;
        KillFamily family(root, quarlo::PRIV_ROOT);
        family.setStillnessBound(std::chrono::milliseconds(100));
        family.hardkill();
        // Looked at once: a member left would be running or about to.
        const Survivors left = survivors_in_namespace(spinner);
        report(out, "left", {left.alive, left.running, budget->load()});
        waitpid(spinner, nullptr, 0);
        return 0;
      },
      60000);
  ASSERT_TRUE(run.ran) << run.problem;
  ASSERT_EQ(run.exit_status, 0) << run.output;
  const std::vector<long> left = report_lines(run.output)["left"];
  ASSERT_EQ(left.size(), 3u) << run.output;
  EXPECT_EQ(left[0], 0) << "members left alive after hardkill; " << run.output;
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
  quarlo_test::RealCoreWorld world;
  KillFamily family(1234, quarlo::PRIV_ROOT);
  family.safe_kill(1, 9);
  family.safe_kill(0, 9);
  EXPECT_EQ(world.core.signals_sent, 0);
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
