// Create_Thread: a fake thread runs before the call returns and its reaper
// later from a timer; a real thread sits in the child table under its
// kernel id, can be held and continued alone, and its reaper gets the
// function's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/processes/waits.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace create_thread_test {
namespace {

using quarlo::DaemonCore;

// Checks Create_Thread with fake and with real threads, each test inside a ThreadWorld that
// readies a core and registers record_exit as the reaper. A thread function gets its result value
// through a heap block and returns it; once runUntil turns the loop, the value comes back as the
// status in a (pid, status) pair appended through this pointer. The pointer, ran_on, steps and
// stop_stepping are shared by the tests, so a test resets the ones it reads before it starts a
// thread, and a second live ThreadWorld would redirect the recorded exits.
std::vector<std::pair<int, int>>* exits = nullptr;
int record_exit(int pid, int status) {
  exits->emplace_back(pid, status);
  return 0;
}

// Written by every thread a test starts.
std::atomic<int> ran_on{0};
int body(void* arg, quarlo::Stream*) {
  // The id of the executing thread, so a test can tell whether the body ran on its own thread.
  ran_on = static_cast<int>(quarlo_platform::current_thread_id());
  return *static_cast<int*>(arg);
}

void* result_block(int value) {
  // Taken with malloc, so it has to be released with free and not delete; the thread functions
  // here only read it.
  auto* block = static_cast<int*>(std::malloc(sizeof(int)));
  *block = value;
  return block;
}

struct ThreadWorld {
  explicit ThreadWorld(bool fake) {
    // The settings go in before reloadConfig() below, so that the reload sees them.
    addresses.set("FAKE_CREATE_THREAD", fake ? "true" : "false");
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
    core.reloadConfig();
    core.setOwnCommandAddress("<127.0.0.1:1>");
    core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                         quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
    exits = &seen;
    reaper = core.Register_FunctionReaperHandler("threads", record_exit, "record_exit");
  }
  // Runs before the members are destroyed, so the pointer is cleared while seen still exists.
  ~ThreadWorld() { exits = nullptr; }
  // Declared before core, so it is made first and destroyed after it.
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
  std::vector<std::pair<int, int>> seen;
  int reaper = 0;
};

TEST(CreateThread, AFakeThreadRunsAtOnceAndItsReaperLater) {
  ThreadWorld w(true);
  quarlo_test::LogCapture log;
  ran_on = 0;
  const int id = w.core.Create_Thread(body, result_block(5), nullptr, w.reaper);
  ASSERT_GT(id, 0);
  // Equal only if the body ran on the calling thread before Create_Thread returned; had it not
  // run, ran_on would still be 0.
  EXPECT_EQ(ran_on.load(), static_cast<int>(quarlo_platform::current_thread_id()));
  EXPECT_TRUE(w.seen.empty());
  ASSERT_TRUE(w.core.runUntil([&] { return !w.seen.empty(); }, 30000));
  EXPECT_EQ(w.seen.front(), std::make_pair(id, 5));
  EXPECT_TRUE(log.has_line_containing("DaemonCore: fake thread " + std::to_string(id) +
                                      " exited with status 5, invoking reaper"));
}

TEST(CreateThread, ReaperIdsThatAreRefused) {
  ThreadWorld w(true);
  for (int id : {0, -1, w.core.nextReaperId()}) {
    // The null argument relies on the refusal: body would dereference it if it ran.
    EXPECT_EQ(w.core.Create_Thread(body, nullptr, nullptr, id), 0) << id;
  }
}

TEST(CreateThread, ARealThreadIsAChildUnderItsKernelId) {
  ThreadWorld w(false);
  quarlo_test::LogCapture log;
  std::vector<int> tids;
  // Zero is among the values, so a thread returning 0 must reach the reaper like the others.
  for (int value : {0, 3, 42}) {
    const int tid = w.core.Create_Thread(body, result_block(value), nullptr, w.reaper);
    ASSERT_GT(tid, 0);
    EXPECT_NE(tid, w.core.getpid());
    tids.push_back(tid);
  }
  ASSERT_TRUE(w.core.runUntil([&] { return w.seen.size() == 3; }, 30000));
  std::vector<std::pair<int, int>> expected = {{tids[0], 0}, {tids[1], 3}, {tids[2], 42}};
  // The threads may end in any order, so both lists are sorted by tid before they are compared.
  std::sort(w.seen.begin(), w.seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(w.seen, expected);
  EXPECT_TRUE(log.has_line_containing("DaemonCore: tid " + std::to_string(tids[2]) +
                                      " exited with status 42"));
  EXPECT_EQ(w.core.childTableSize(), 0u);
}

// Counts its steps, one a millisecond, until told to stop; its result is
// the value it was given.
std::atomic<int> steps{0};
std::atomic<bool> stop_stepping{false};
int stepping_body(void* arg, quarlo::Stream*) {
  while (!stop_stepping) {
    ++steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return *static_cast<int*>(arg);
}

// Waits for two steps beyond the count it read, 7 to 9 for example, since a single one may already
// have been under way; gives up after ten seconds.
bool steps_on() {
  const int from = steps;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (steps < from + 2) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A running stepper sleeps about 1 ms a step, so 200 ms leaves it ample time to show itself.
bool stands_still() {
  const int from = steps;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return steps == from;
}

TEST(CreateThread, ARealThreadIsHeldUntilContinuedAndKillThreadLetsItRunToItsEnd) {
  ThreadWorld w(false);
  quarlo_test::LogCapture log;
  steps = 0;
  // A flag left true would end the thread at once.
  stop_stepping = false;
  const int tid = w.core.Create_Thread(stepping_body, result_block(9), nullptr, w.reaper);
  ASSERT_GT(tid, 0);
  const std::string id = std::to_string(tid);
  // Shows the thread is stepping first, so that the later standstill can be put down to the
  // suspension.
  ASSERT_TRUE(steps_on());

  // Three suspensions, all taken back by one Continue_Thread.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, w.core.Suspend_Thread(tid)) << i;
  EXPECT_TRUE(stands_still());
  EXPECT_EQ(1, w.core.Continue_Thread(tid));
  EXPECT_TRUE(steps_on());
  EXPECT_EQ(1, w.core.Continue_Thread(tid)) << "one not suspended continues as it is";

  // Kill_Thread does nothing to the thread: it runs on to its own end.
  EXPECT_EQ(1, w.core.Kill_Thread(tid));
  EXPECT_TRUE(log.has_line_containing("called DaemonCore::Kill_Thread(" + id + ")"));
  EXPECT_TRUE(steps_on());
  stop_stepping = true;
  // The loop does not turn until runUntil below, so the thread is not reaped and the record stays
  // usable up to there.
  const quarlo::PidEntry* record = w.core.findPidEntry(tid);
  ASSERT_NE(record, nullptr);
  while (!record->thread->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ended and not yet reaped: the record is there, the thread is not.
  EXPECT_EQ(0, w.core.Suspend_Thread(tid));
  EXPECT_TRUE(log.has_line_containing("DaemonCore:Suspend_Thread tid " + id + " failed!"));
  ASSERT_TRUE(w.core.runUntil([&] { return !w.seen.empty(); }, 30000));
  EXPECT_EQ(w.seen.front(), std::make_pair(tid, 9));
  EXPECT_TRUE(log.has_line_containing("DaemonCore: tid " + id + " exited with status 9"));

  // Reaped, the main thread and no thread at all are no thread records.
  for (const int bad : {tid, w.core.getpid(), 0}) {
    EXPECT_EQ(0, w.core.Suspend_Thread(bad)) << bad;
    EXPECT_EQ(0, w.core.Continue_Thread(bad)) << bad;
    // A tid without a record is logged as "bad tid", whereas the ended but unreaped thread above
    // got "failed!".
    EXPECT_TRUE(log.has_line_containing("DaemonCore:Suspend_Thread(" + std::to_string(bad) +
                                        ") failed, bad tid"));
    EXPECT_TRUE(log.has_line_containing("DaemonCore:Continue_Thread(" + std::to_string(bad) +
                                        ") failed, bad tid"));
  }
}

}  // namespace
}  // namespace create_thread_test
