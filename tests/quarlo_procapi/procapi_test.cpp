// ProcAPI against real processes: children of the test, held until the test
// ends and killed with it.
#include "quarlo_procapi/procapi.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/processes/performance_data.h"
#include "tests/support/child_process.h"
#include "tests/support/held_children.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_accounts.h"

namespace procapi_test {
namespace {

using quarlo::ExtArray;
using quarlo::ProcAPI;
using quarlo::ProcessId;
using quarlo::ProcessSample;
using quarlo_test::HeldChildren;
using quarlo_test::PidReport;

// Each test starts from the first read: a fresh buffer, no history.
class ProcApi : public ::testing::Test {
 protected:
  void SetUp() override { ProcAPI::resetForTests(); }
  void TearDown() override {
    quarlo_platform::set_counter_size_for_tests(-1, 0);
    quarlo_platform::set_block_fault_for_tests(quarlo_platform::PerformanceBlockFault::None);
    ProcAPI::resetForTests();
  }
};

// Spins on the CPU until the test ends it (a held child dies with the test
// too), however long a loaded machine makes the samples: a spinner that
// stopped by itself once measured as idle. At the highest priority, so that
// a loaded build machine still gives it most of one processor: the test
// measures what ProcAPI reports, not how busy the host is.
void burn_cpu() {
  setpriority(PRIO_PROCESS, 0, -20);
  volatile uint64_t spins = 0;
  for (;;) spins = spins + 1;
}

pid_t an_exited_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<int32_t> family_of(const ExtArray<int32_t>& array) {
  std::vector<int32_t> members;
  ExtArray<int32_t> copy(array);
  for (int i = 0; copy[i] != 0; ++i) members.push_back(copy[i]);
  return members;
}

void free_list(ProcessSample* list) {
  while (list) {
    ProcessSample* next = list->next;
    delete list;
    list = next;
  }
}

bool logged(const quarlo_test::LogCapture& log, const std::string& line) {
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ProcApi, CpuUsageOfABusyAndASleepingChild) {
  HeldChildren children;
  const pid_t busy = children.spawn(burn_cpu);
  const pid_t idle = children.spawn();
  ASSERT_GT(busy, 0);
  ASSERT_GT(idle, 0);

  ProcessSample* busy_sample = nullptr;
  ProcessSample* idle_sample = nullptr;
  int status = -1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point first_called = Clock::now();
  ASSERT_EQ(ProcAPI::getProcInfo(busy, busy_sample, status), 0);
  const Clock::time_point first_returned = Clock::now();
  ASSERT_EQ(ProcAPI::getProcInfo(idle, idle_sample, status), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const time_t before = time(nullptr);
  const Clock::time_point second_called = Clock::now();
  ASSERT_EQ(ProcAPI::getProcInfo(busy, busy_sample, status), 0);
  const Clock::time_point second_returned = Clock::now();
  const time_t after = time(nullptr);
  ASSERT_EQ(ProcAPI::getProcInfo(idle, idle_sample, status), 0);
  EXPECT_EQ(status, quarlo::PS_OK);

  // A spinning child owns a processor unless the machine is crowded: with
  // a dozen tests and a spinning load on two cores it got 19%. Over three
  // seconds even a crowded machine gives it a share of many clock ticks, so
  // it must lead the idle one by a few percent and never exceed one
  // processor, without a bound tied to the machine's load.
  EXPECT_GE(busy_sample->cpuusage, 2);
  EXPECT_GT(busy_sample->cpuusage, idle_sample->cpuusage + 1);
  // A sample is stamped once and then reads every process's counters, so
  // the child's CPU time may be read some time after the stamp, more on a
  // busy machine. One processor at most over the widest span the two reads
  // can be apart, against the narrowest the two stamps can be, one clock
  // tick of CPU time each side.
  const double widest = std::chrono::duration<double>(second_returned - first_called).count();
  const double narrowest = std::chrono::duration<double>(second_called - first_returned).count();
  EXPECT_LE(busy_sample->cpuusage, 100 * (widest + 0.02) / narrowest);
  EXPECT_LT(idle_sample->cpuusage, 5);
  EXPECT_EQ(busy_sample->pid, busy);
  EXPECT_EQ(busy_sample->ppid, getpid());
  // Whole seconds each, so 2.9 s of CPU may read as 1 + 0 or 2 + 0.
  EXPECT_GE(busy_sample->user_time + busy_sample->sys_time, 1);
  EXPECT_GE(busy_sample->age, 3);
  // Start plus age is the moment of the sample (the age counted in whole
  // seconds, the start a little early: the boot time is kept in seconds).
  EXPECT_GE(busy_sample->creation_time + busy_sample->age, before - 2);
  EXPECT_LE(busy_sample->creation_time + busy_sample->age, after + 1);
  EXPECT_GT(busy_sample->image_kib, 0u);
  EXPECT_GT(busy_sample->rss_kib, 0u);
  delete busy_sample;
  delete idle_sample;
}

TEST_F(ProcApi, AProcessThatEndedIsNoSuchPid) {
  ProcessSample* sample = nullptr;
  int status = -1;
  EXPECT_EQ(ProcAPI::getProcInfo(an_exited_pid(), sample, status), 1);
  EXPECT_EQ(status, quarlo::PS_NO_SUCH_PID);
  EXPECT_EQ(sample->pid, -1);

  // Exited but not reaped yet: ended all the same.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0; i < 500 && quarlo_test::process_state(zombie) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status = -1;
  EXPECT_EQ(ProcAPI::getProcInfo(zombie, sample, status), 1);
  EXPECT_EQ(status, quarlo::PS_NO_SUCH_PID);
  waitpid(zombie, nullptr, 0);
  delete sample;
}

// Many processes at once, from one reading of the table: a sample for each
// running one, as getProcInfo gives it, and none for what ended.
TEST_F(ProcApi, SamplesOfManyProcessesFromOneReading) {
  HeldChildren children;
  const pid_t a = children.spawn();
  const pid_t b = children.spawn();
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0; i < 500 && quarlo_test::process_state(zombie) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  quarlo::ProcApiQueryStatistics before;
  ProcAPI::queryStatistics(before);
  std::unordered_map<int32_t, ProcessSample> samples;
  ASSERT_TRUE(ProcAPI::getProcInfos({a, an_exited_pid(), zombie, b, a}, samples));
  quarlo::ProcApiQueryStatistics after;
  ProcAPI::queryStatistics(after);
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(after.calls - before.calls, 1u);
  ASSERT_EQ(samples.size(), 2u);
  for (const pid_t pid : {a, b}) {
    ProcessSample* one = nullptr;
    int status = -1;
    ASSERT_EQ(ProcAPI::getProcInfo(pid, one, status), 0);
    const ProcessSample& many = samples.at(pid);
    EXPECT_EQ(many.pid, pid);
    EXPECT_EQ(many.ppid, getpid());
    EXPECT_EQ(many.start_ticks, one->start_ticks);
    EXPECT_EQ(many.image_kib, one->image_kib);
    delete one;
  }
  ASSERT_TRUE(ProcAPI::getProcInfos({}, samples));
  EXPECT_TRUE(samples.empty());
}

TEST_F(ProcApi, MemoryAndTimesOfSelfAndOfAChild) {
  double user = -1;
  double system = -1;
  const uint64_t before = ProcAPI::memoryAndTimes(getpid(), &user, &system);
  EXPECT_GT(before, 0u);
  EXPECT_GE(user, 0);
  EXPECT_GE(system, 0);

  // 64 MiB touched is 64 MiB more private memory.
  const size_t size = 64u << 20;
  char* block = static_cast<char*>(malloc(size));
  ASSERT_NE(block, nullptr);
  memset(block, 1, size);
  double user_after = 0;
  const uint64_t after = ProcAPI::memoryAndTimes(getpid(), &user_after, nullptr);
  EXPECT_GE(after, before + (48u << 20));
  EXPECT_GE(user_after + 1e-9, user);
  free(block);

  HeldChildren children;
  const pid_t child = children.spawn();
  ASSERT_GT(child, 0);
  quarlo::RawProcessCounters raw;
  int status = -1;
  ASSERT_EQ(ProcAPI::getRawCounters(child, raw, status), 0);
  user = system = -1;
  // Another process: its image size.
  EXPECT_EQ(ProcAPI::memoryAndTimes(child, &user, &system), raw.image_bytes);
  EXPECT_GT(raw.image_bytes, 0u);
  EXPECT_GE(user, 0);
  EXPECT_GE(system, 0);

  user = system = -1;
  EXPECT_EQ(ProcAPI::memoryAndTimes(an_exited_pid(), &user, &system), 0u);
  EXPECT_EQ(user, 0);
  EXPECT_EQ(system, 0);
}

TEST_F(ProcApi, TheProcessListHoldsThisProcessWithItsParent) {
  HeldChildren children;
  const pid_t child = children.spawn();
  ProcessSample* list = ProcAPI::getProcessList();
  ASSERT_NE(list, nullptr);
  bool found_self = false;
  bool found_child = false;
  for (const ProcessSample* s = list; s; s = s->next) {
    if (s->pid == getpid()) {
      found_self = true;
      EXPECT_EQ(s->ppid, getppid());
      EXPECT_GT(s->image_kib, 0u);
    }
    if (s->pid == child) {
      found_child = true;
      EXPECT_EQ(s->ppid, getpid());
    }
  }
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_child);
  free_list(list);

  quarlo::ProcApiListBuildStatistics stats;
  ProcAPI::listBuildStatistics(stats);
  EXPECT_EQ(stats.builds, 1u);
  EXPECT_GT(stats.parent_lookups, 0u);
  EXPECT_EQ(stats.usage_samplings, stats.parent_lookups);
  EXPECT_GT(stats.build_seconds, 0);
}

TEST_F(ProcApi, AFamilyIsTheRootAndEverythingDescendedFromIt) {
  HeldChildren children;
  PidReport report;
  const pid_t root = children.spawn([&] {
    const pid_t middle =
        HeldChildren::spawn_nested([&] { report.send(HeldChildren::spawn_nested()); });
    report.send(middle);
  });
  const pid_t sibling = children.spawn();
  ASSERT_GT(root, 0);
  const pid_t first = report.receive();
  const pid_t second = report.receive();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);

  ExtArray<int32_t> family;
  int status = -1;
  ASSERT_EQ(ProcAPI::getPidFamily(root, nullptr, family, status), 0);
  EXPECT_EQ(status, quarlo::PS_FAMILY);
  const std::vector<int32_t> members = family_of(family);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], root);
  EXPECT_EQ(std::set<int32_t>(members.begin(), members.end()),
            (std::set<int32_t>{root, first, second}));
  EXPECT_EQ(std::count(members.begin(), members.end(), sibling), 0);

  // Root 0: an empty family. A root that is not running: just the root.
  status = -1;
  ExtArray<int32_t> none;
  ASSERT_EQ(ProcAPI::getPidFamily(0, nullptr, none, status), 0);
  EXPECT_EQ(status, quarlo::PS_FAMILY);
  EXPECT_TRUE(family_of(none).empty());
  const pid_t gone = an_exited_pid();
  ExtArray<int32_t> alone;
  ASSERT_EQ(ProcAPI::getPidFamily(gone, nullptr, alone, status), 0);
  EXPECT_EQ(family_of(alone), std::vector<int32_t>{gone});
}

TEST_F(ProcApi, TotalsOfASetOfProcesses) {
  HeldChildren children;
  const pid_t a = children.spawn();
  const pid_t b = children.spawn();
  ProcessSample* one = nullptr;
  ProcessSample* other = nullptr;
  int status = -1;
  const time_t first_read = time(nullptr);
  ASSERT_EQ(ProcAPI::getProcInfo(a, one, status), 0);
  ASSERT_EQ(ProcAPI::getProcInfo(b, other, status), 0);

  const int32_t set[] = {a, an_exited_pid(), b};
  ProcessSample* totals = nullptr;
  const time_t before = time(nullptr);
  ASSERT_EQ(ProcAPI::getProcSetInfo(set, 3, totals, status), 0);
  const time_t after = time(nullptr);
  EXPECT_EQ(status, quarlo::PS_OK);
  // Sleeping children keep their image size between the readings.
  EXPECT_EQ(totals->image_kib, one->image_kib + other->image_kib);
  EXPECT_GT(totals->rss_kib, 0u);
  EXPECT_EQ(totals->pid, 0);
  EXPECT_EQ(totals->ppid, -1);
  // The oldest member's age, read a moment later.
  EXPECT_GE(totals->age, std::max(one->age, other->age));
  EXPECT_LE(totals->age, std::max(one->age, other->age) + (after - first_read) + 2);
  EXPECT_GE(totals->creation_time + totals->age, before - 1);
  EXPECT_LE(totals->creation_time + totals->age, after + 1);
  delete one;
  delete other;

  // None running: zeros, pid 0 and age 0.
  const int32_t gone[] = {an_exited_pid(), an_exited_pid()};
  ASSERT_EQ(ProcAPI::getProcSetInfo(gone, 2, totals, status), 0);
  EXPECT_EQ(totals->image_kib, 0u);
  EXPECT_EQ(totals->rss_kib, 0u);
  EXPECT_EQ(totals->user_time, 0);
  EXPECT_EQ(totals->cpuusage, 0);
  EXPECT_EQ(totals->pid, 0);
  EXPECT_EQ(totals->age, 0);
  // No set at all: the reset sample.
  ASSERT_EQ(ProcAPI::getProcSetInfo(nullptr, 0, totals, status), 0);
  EXPECT_EQ(totals->pid, -1);
  delete totals;
}

TEST_F(ProcApi, AConfirmedIdIsAliveUntilItsProcessIsReaped) {
  HeldChildren children;
  const pid_t child = children.spawn();
  ASSERT_GT(child, 0);

  ProcessId* id = nullptr;
  ProcessId* again = nullptr;
  int status = -1;
  ASSERT_EQ(ProcAPI::makeProcessId(child, id, status), 0);
  ASSERT_EQ(ProcAPI::makeProcessId(child, again, status), 0);
  // The birthday is the same at every reading.
  ASSERT_EQ(id->isSameProcess(*again), ProcessId::UNCERTAIN_PROCESS);
  ASSERT_EQ(again->isSameProcess(*id), ProcessId::UNCERTAIN_PROCESS);
  EXPECT_EQ(id->waitSecondsBeforeConfirm(), 12);  // the default precision of 4 s
  delete id;
  delete again;

  // A precision of 0 can be confirmed at once.
  int precision = 0;
  ASSERT_EQ(ProcAPI::makeProcessId(child, id, status, &precision), 0);
  EXPECT_EQ(precision, 0);
  EXPECT_EQ(ProcAPI::confirmProcessAlive(*id, status), 0);
  EXPECT_EQ(status, quarlo::PS_UNCERTAIN);  // not confirmed yet
  ASSERT_EQ(id->confirm(time(nullptr), 0), ProcessId::ID_DONE);
  EXPECT_EQ(ProcAPI::confirmProcessAlive(*id, status), 0);
  EXPECT_EQ(status, quarlo::PS_ALIVE);

  children.release_all();
  EXPECT_EQ(ProcAPI::confirmProcessAlive(*id, status), 0);
  EXPECT_EQ(status, quarlo::PS_DEAD);
  delete id;
}

TEST_F(ProcApi, TheReadLoopGrowsTheBufferUntilEveryProcessFits) {
  HeldChildren children;
  std::set<int32_t> pids;
  for (int i = 0; i < 300; ++i) {
    const pid_t pid = children.spawn();
    ASSERT_GT(pid, 0);
    pids.insert(pid);
  }
  ProcessSample* list = ProcAPI::getProcessList();
  ASSERT_NE(list, nullptr);
  for (const ProcessSample* s = list; s; s = s->next) pids.erase(s->pid);
  free_list(list);
  EXPECT_TRUE(pids.empty()) << pids.size() << " children missing";

  quarlo::ProcApiQueryStatistics stats;
  ProcAPI::queryStatistics(stats);
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.allocations, 1u);
  EXPECT_GE(stats.enlargements, 1u);
  // The buffer takes the steps a query's reported size asks for at once:
  // the processes' files are not read again for every step.
  EXPECT_GE(stats.query_rounds, 2u);
  EXPECT_LT(stats.query_rounds, stats.enlargements);
  // 40960 bytes at first, then 4096 at a time until the block fitted, and
  // never a step past the largest block a query reported: the machine's
  // processes come and go between the rounds, so the last block may be
  // smaller than the one the last step was taken for.
  EXPECT_EQ(stats.buffer_size_before_last_query, 40960u + 4096u * stats.enlargements);
  EXPECT_LE(stats.last_reported_size, stats.buffer_size_before_last_query);
  EXPECT_GT(stats.largest_reported_size + 4096u, stats.buffer_size_before_last_query);
}

TEST_F(ProcApi, ABrokenBlockIsAFailedRead) {
  quarlo_test::LogCapture log;
  for (const auto fault : {quarlo_platform::PerformanceBlockFault::Empty,
                           quarlo_platform::PerformanceBlockFault::WrongSignature}) {
    quarlo_platform::set_block_fault_for_tests(fault);
    log.clear();
    ProcessSample* sample = nullptr;
    int status = -1;
    EXPECT_EQ(ProcAPI::getProcInfo(getpid(), sample, status), 1);
    EXPECT_EQ(status, quarlo::PS_FAILED);
    EXPECT_TRUE(logged(log, "ProcAPI: failed to get process data from registry"));

    ExtArray<int32_t> family;
    status = -1;
    EXPECT_EQ(ProcAPI::getPidFamily(getpid(), nullptr, family, status), 1);
    EXPECT_EQ(status, quarlo::PS_FAILED);
    const int32_t self = getpid();
    status = -1;
    EXPECT_EQ(ProcAPI::getProcSetInfo(&self, 1, sample, status), 1);
    EXPECT_EQ(status, quarlo::PS_FAILED);
    EXPECT_EQ(ProcAPI::getProcessList(), nullptr);
    EXPECT_TRUE(logged(log, "ProcAPI: error retrieving list of process data"));
    delete sample;
  }
}

TEST_F(ProcApi, ACounterOfAnUnexpectedSizeEndsTheProcess) {
  struct Case {
    int position;
    uint32_t size;
    const char* text;
  };
  const Case cases[] = {
      {quarlo_platform::kCounterPageFaults, 8, "page faults: 8 \\(expected 4\\)"},
      {quarlo_platform::kCounterWorkingSet, 2, "working set: 2 \\(expected 4 or 8\\)"},
      {quarlo_platform::kCounterTotalCpu, 4, "total CPU: 4 \\(expected 8\\)"},
  };
  for (const Case& c : cases) {
    const std::string expected =
        // Before logging is set up the line has no time stamp; a test run
        // that set logging up earlier in this process adds one.
        std::string("^([0-9/]+ [0-9:]+ )?ERROR \"Unexpected performance counter size for ") +
        c.text +
        "; Registry key HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\PerfProc"
        "\\\\Performance must have 'Disable Performance Counters' value of 0\" at line [0-9]+ in "
        "file quarlo_procapi/procapi_block.cpp\n$";
    EXPECT_EXIT(
        {
          quarlo_platform::set_counter_size_for_tests(c.position, c.size);
          ProcessSample* sample = nullptr;
          int status = 0;
          ProcAPI::getProcInfo(getpid(), sample, status);
        },
        ::testing::ExitedWithCode(4), expected);
  }
}

// Processes started as two accounts, one name the start of the other.
using ProcApiByLogin = quarlo_test::AccountsTest;

TEST_F(ProcApiByLogin, FindsExactlyTheProcessesOfTheAccount) {
  uint32_t slot1 = 0;
  uint32_t slot10 = 0;
  ASSERT_TRUE(quarlo_test::TestAccounts::add_user("qpslot1", &slot1));
  ASSERT_TRUE(quarlo_test::TestAccounts::add_user("qpslot10", &slot10));
  ProcAPI::resetForTests();

  HeldChildren children;
  auto as_user = [](uint32_t uid) {
    return [uid] {
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(3);
      }
      // A change of identity clears the death signal: ask for it again.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
    };
  };
  const pid_t a = children.spawn(as_user(slot1));
  const pid_t b = children.spawn(as_user(slot1));
  const pid_t c = children.spawn(as_user(slot10));
  // Wait until the children have taken their accounts.
  auto owned_by = [](pid_t pid, uint32_t uid) {
    for (int i = 0; i < 500; ++i) {
      FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
      if (f) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
          unsigned real = 0;
          if (sscanf(line, "Uid: %u", &real) == 1 && real == uid) {
            fclose(f);
            return true;
          }
        }
        fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(owned_by(a, slot1) && owned_by(b, slot1) && owned_by(c, slot10));

  ExtArray<int32_t> found;
  EXPECT_EQ(ProcAPI::getPidFamilyByLogin("QPSLOT1", found), 0);
  std::vector<int32_t> members = family_of(found);
  std::sort(members.begin(), members.end());
  std::vector<int32_t> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);

  ExtArray<int32_t> longer;
  EXPECT_EQ(ProcAPI::getPidFamilyByLogin("qpslot10", longer), 0);
  EXPECT_EQ(family_of(longer), std::vector<int32_t>{c});

  ExtArray<int32_t> nobody;
  EXPECT_EQ(ProcAPI::getPidFamilyByLogin("qpslot", nobody), 1);
  EXPECT_TRUE(family_of(nobody).empty());
  children.release_all();
  ProcAPI::resetForTests();
  quarlo_test::TestAccounts::remove_user("qpslot1");
  quarlo_test::TestAccounts::remove_user("qpslot10");
}

}  // namespace
}  // namespace procapi_test
