// The worker pool with real threads: items, tids, handles, yields, parallel
// regions and the status lines, in the collector and everywhere else.
#include "quarlo_utils/process/quarlo_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/mark_thread.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/process/worker_pool.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/threads/worker_pool_support.h"

namespace worker_pool_test {
namespace {

using namespace quarlo;
using quarlo_test::in_parallel;
using quarlo_test::queue_work;
using quarlo_test::Signal;

// The lines logged so far that contain text, in order.
std::vector<std::string> lines_with(const quarlo_test::LogCapture& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Index of the first line containing text, -1 when none does.
int line_index(const std::vector<std::string>& lines, const std::string& text) {
  // A missing line gives -1, which is smaller than a real index. Callers that compare positions
  // therefore check first that the earliest line was found.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

struct NoPoolCase {
  const char* subsystem;
  int type;
  const char* workers;
};

// There are two ways to end up without a pool: a subsystem other than the collector, even with two
// workers configured, and the collector with zero workers.
class WorkerPoolAbsent : public testing::TestWithParam<NoPoolCase> {};

TEST_P(WorkerPoolAbsent, WorkRunsAtOnceOnTheCallingThread) {
  replace_mySubSystem(GetParam().subsystem, GetParam().type);
  insert_config_knob("THREAD_WORKER_POOL_SIZE", GetParam().workers);
  // The first start reports zero workers, and that still counts as a start: the second call gets
  // -2. No test in this file stops the pool it started, so each counts on beginning without one.
  EXPECT_EQ(0, thread_pool_start());
  EXPECT_EQ(-2, thread_pool_start());
  EXPECT_EQ(0, thread_pool_size());
  EXPECT_EQ(-1, thread_pool_current_tid());

  const std::thread::id caller = std::this_thread::get_id();
  bool ran_here = false;
  // The preset 99 is a value the call does not give, so the 0 checked below shows that tid was
  // really written.
  int tid = 99;
  EXPECT_EQ(0, queue_work([&] { ran_here = std::this_thread::get_id() == caller; }, "now", &tid));
  EXPECT_TRUE(ran_here);
  EXPECT_EQ(0, tid);
  EXPECT_EQ(-1, thread_pool_current_tid());

  EXPECT_EQ(-1, thread_pool_begin_parallel());
  EXPECT_EQ(-1, thread_pool_end_parallel());
  EXPECT_EQ(-1, thread_pool_yield());
  // The main thread's record exists without a pool too and carries tid 1, although
  // thread_pool_current_tid() answers -1. Whatever tid is asked for, the same record comes back.
  const WorkerThreadPtr main = thread_pool_get_handle(1);
  EXPECT_STREQ("Main Thread", main->get_name());
  EXPECT_EQ(1, main->get_tid());
  for (int asked : {0, 7, -3}) EXPECT_EQ(main, thread_pool_get_handle(asked)) << asked;
}

INSTANTIATE_TEST_SUITE_P(WorkerPool, WorkerPoolAbsent,
                         testing::Values(NoPoolCase{"SCHEDD", SUBSYSTEM_TYPE_SCHEDD, "2"},
                                         NoPoolCase{"COLLECTOR", SUBSYSTEM_TYPE_COLLECTOR, "0"}),
                         [](const testing::TestParamInfo<NoPoolCase>& info) {
                           // Gives names such as SCHEDD_with_2_workers. Test names have to be
                           // unique and may hold only letters, digits and underscores.
                           return std::string(info.param.subsystem) + "_with_" +
                                  info.param.workers + "_workers";
                         });

TEST(WorkerPool, PoolOfTwoNumbersItemsFromTwoAndAThirdCallerWaitsForAFreeWorker) {
  quarlo_test::LogCapture log;
  quarlo_test::configure_collector_pool("2");
  ASSERT_EQ(2, thread_pool_start());
  EXPECT_EQ(-2, thread_pool_start());
  EXPECT_EQ(2, thread_pool_size());
  EXPECT_EQ(1, thread_pool_current_tid());

  Signal a_started, b_started, release_a, release_b, c_ran;
  std::atomic<bool> a_finished{false};
  int tid_a = 0, tid_b = 0;
  // Each item blocks inside a parallel region, without the big lock. Otherwise the first would
  // keep the lock while it waits, and the second could never start beside it.
  EXPECT_EQ(2, queue_work(
                   [&] {
                     in_parallel([&] {
                       a_started.set();
                       release_a.wait();
                     });
                     a_finished = true;
                   },
                   "first", &tid_a));
  EXPECT_EQ(3, queue_work(
                   [&] {
                     in_parallel([&] {
                       b_started.set();
                       release_b.wait();
                     });
                   },
                   "second", &tid_b));
  EXPECT_EQ(2, tid_a);
  EXPECT_EQ(3, tid_b);
  // The main thread has to give up the big lock here, or neither item could start and both waits
  // would run into their ten-second limit.
  in_parallel([&] {
    ASSERT_TRUE(a_started.wait());
    ASSERT_TRUE(b_started.wait());
  });

  // Both workers are busy: the third caller waits until the first item ends.
  const std::string full = "WARNING: thread pool full - w=0 tbusy=2 tmax=2";
  // A plain thread outside the pool lets the first item go, because the main thread is about to
  // block in queue_work. It waits for the warning first, so the third caller is known to have met
  // a full pool. After 1000 rounds of 10 ms it releases anyway, so a missing warning fails the
  // test instead of hanging it.
  std::thread releaser([&] {
    for (int i = 0; i < 1000 && !log.has_line_containing(full); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    release_a.set();
  });
  // The call has to give up the big lock while it waits: the first item needs that lock to leave
  // its region and set a_finished. That is why a_finished must be true once the call is back.
  const int tid_c = queue_work([&] { c_ran.set(); }, "third");
  releaser.join();
  EXPECT_TRUE(a_finished);
  EXPECT_EQ(4, tid_c);
  EXPECT_TRUE(log.has_line("(tid:1) " + full)) << "no full-pool warning";
  EXPECT_TRUE(log.has_line("(tid:1) Queing work to thread pool - w=0 tbusy=2 tmax=2"));
  EXPECT_TRUE(log.has_line("(tid:1) Thread third tid=4 status set to UNBORN"));

  release_b.set();
  in_parallel([&] { ASSERT_TRUE(c_ran.wait()); });
}

// The items open no parallel region, so each keeps the big lock from its push to its end, and the
// order in the vector is the order in which they started. Eight items numbered from 2 give the
// tids 2 to 9, whichever of the two workers ran them.
TEST(WorkerPool, ItemsRunInQueueOrder) {
  quarlo_test::configure_collector_pool("2");
  ASSERT_EQ(2, thread_pool_start());
  std::vector<int> started;  // written under the big lock
  Signal all_ran;
  constexpr int kItems = 8;
  for (int i = 0; i < kItems; ++i) {
    queue_work([&] {
      started.push_back(thread_pool_current_tid());
      if (started.size() == kItems) all_ran.set();
    });
  }
  in_parallel([&] { ASSERT_TRUE(all_ran.wait()); });
  const std::vector<int> expected = {2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(expected, started);
}

// Deletion of an item's context object tells that its record was released.
std::atomic<int> contexts_deleted{0};
class CountedContext : public Service {
 public:
  ~CountedContext() override { ++contexts_deleted; }
};

TEST(WorkerPool, HandlesOfTheMainThreadItemsAndStrangers) {
  quarlo_test::configure_collector_pool("1");
  ASSERT_EQ(1, thread_pool_start());
  const WorkerThreadPtr main = thread_pool_get_handle(1);
  EXPECT_STREQ("Main Thread", main->get_name());
  EXPECT_EQ(main, thread_pool_get_handle(0));
  EXPECT_EQ(main, thread_pool_get_handle(-5));

  WorkerThreadPtr stranger;
  // The main thread is already registered, so a thread that is neither it nor a worker gets the
  // shared zombie record with tid 0, not an empty pointer.
  std::thread([&] { stranger = thread_pool_get_handle(0); }).join();
  ASSERT_TRUE(stranger);
  EXPECT_EQ(WorkerThread::zombie(), stranger);
  EXPECT_STREQ("zombie", stranger->get_name());
  EXPECT_EQ(0, stranger->get_tid());

  // The defaults differ from what the item should report; a status left at THREAD_UNBORN would
  // mean the item never filled it in. The name is copied into a string because the record may be
  // gone when the test reads it.
  struct Seen {
    int tid = 0;
    std::string name;
    bool found_by_tid = false;
    ThreadStatus status = THREAD_UNBORN;
  } seen;
  Signal ran;
  const int tid = queue_work([&] {
    const WorkerThreadPtr self = thread_pool_get_handle(0);
    seen.tid = self->get_tid();
    seen.name = self->get_name();
    seen.found_by_tid = thread_pool_get_handle(seen.tid) == self;
    seen.status = self->get_status();
    *self->context_slot() = new CountedContext;
    ran.set();
  });
  in_parallel([&] { ASSERT_TRUE(ran.wait()); });
  EXPECT_EQ(tid, seen.tid);
  EXPECT_EQ("Unnamed", seen.name);
  EXPECT_TRUE(seen.found_by_tid);
  EXPECT_EQ(THREAD_RUNNING, seen.status);
}

TEST(WorkerPool, ACompletedItemLeavesTheTidTable) {
  quarlo_test::configure_collector_pool("1");
  ASSERT_EQ(1, thread_pool_start());
  // The counter is shared by the tests of this file, and an earlier one in the same process may
  // have raised it.
  contexts_deleted = 0;
  Signal ran;
  const int tid = queue_work([&] {
    *thread_pool_get_handle(0)->context_slot() = new CountedContext;
    ran.set();
  });
  // The worker lets go of the lock only once the item is done with.
  in_parallel([&] { ASSERT_TRUE(ran.wait()); });
  // An ended item's tid gives an empty pointer, unlike 0 or a negative number, which stand for the
  // calling thread.
  EXPECT_FALSE(thread_pool_get_handle(tid));
  EXPECT_EQ(1, contexts_deleted.load());
  WorkerPool* pool = worker_pool();
  // The main thread is not entered in the table by tid, so zero is right even while tid 1 can be
  // looked up. The table by OS id shows that a worker between items has no entry either.
  EXPECT_EQ(0, pool->threads_by_tid.getNumElements());
  EXPECT_EQ(1, pool->threads_by_os_id.getNumElements()) << "only the main thread";
}

// What the switch callback saw: the tid of the thread it ran on, and
// whether it was given that thread's own context slot.
struct Switch {
  int tid;
  bool own_slot;
};
std::vector<Switch> switches;  // written under the big lock
// Runs on the thread that has just received the lock, so the calling thread's tid and slot are the
// ones to compare with.
void record_switch(Service** slot) {
  switches.push_back(
      {thread_pool_current_tid(), slot == thread_pool_get_handle(0)->context_slot()});
}

TEST(WorkerPool, AYieldLogsAndSwitchesOnlyWhenTheLockChangedHands) {
  quarlo_test::LogCapture log;
  quarlo_test::configure_collector_pool("1");
  ASSERT_EQ(1, thread_pool_start());
  thread_pool_set_switch_callback(record_switch);
  EXPECT_EQ(0, thread_pool_yield());  // the main thread is RUNNING from here on

  Signal waiting, go;
  std::atomic<bool> resumed{false};
  queue_work(
      [&] {
        in_parallel([&] {
          waiting.set();
          go.wait();
        });
        resumed = true;
      },
      "yielder");
  // Lets the item start and park itself at go.wait(), outside the lock. From here until go is set
  // it does not compete for the lock.
  in_parallel([&] { ASSERT_TRUE(waiting.wait()); });

  // Nobody wants the lock: the yield gets it straight back.
  log.clear();
  // Starting the item switched threads as well; those entries must go, or the checks for emptiness
  // and the count of two below would be wrong.
  switches.clear();
  EXPECT_EQ(0, thread_pool_yield());
  EXPECT_TRUE(lines_with(log, "status change").empty());
  EXPECT_TRUE(switches.empty());

  // The item waits for the lock: a yield hands it over.
  go.set();
  // The item wakes in its own time after go.set(), so a single yield could come too early. Yields
  // that find nobody waiting leave no line and no switch, so the number of rounds does not disturb
  // the counts below.
  for (int i = 0; i < 100000 && !resumed; ++i) thread_pool_yield();
  ASSERT_TRUE(resumed);
  const std::vector<std::string> changes = lines_with(log, "status change");
  const int held_back =
      line_index(changes, "Thread 1 (Main Thread) status change from RUNNING to READY");
  const int item_in = line_index(changes, "Thread 2 (yielder) status change from READY to RUNNING");
  const int main_back =
      line_index(changes, "Thread 1 (Main Thread) status change from READY to RUNNING");
  ASSERT_GE(held_back, 0);
  // The main thread's step to READY is logged together with the handover, directly before the
  // item's step to RUNNING. The main thread's return is only required to come later, since the
  // item's own ending may log lines in between.
  EXPECT_EQ(held_back + 1, item_in);
  EXPECT_LT(item_in, main_back);
  EXPECT_EQ(1, std::count(changes.begin(), changes.end(), changes[held_back]));
  // One handover makes two switches: to the item on tid 2, then back to the main thread on tid 1.
  ASSERT_EQ(2u, switches.size());
  EXPECT_EQ(2, switches[0].tid);
  EXPECT_TRUE(switches[0].own_slot);
  EXPECT_EQ(1, switches[1].tid);
  EXPECT_TRUE(switches[1].own_slot);
}

TEST(WorkerPool, ParallelRegionsGiveUpTheLockOnlyWithTheFlagSet) {
  quarlo_test::LogCapture log;
  quarlo_test::configure_collector_pool("1");
  ASSERT_EQ(1, thread_pool_start());
  WorkerPool* pool = worker_pool();

  // Without the flag both calls still return 1, but the depth stays at 1: the main thread keeps
  // the lock throughout.
  EXPECT_EQ(1, thread_pool_begin_parallel());
  EXPECT_EQ(1, pool->big_lock.depth());
  EXPECT_EQ(1, thread_pool_end_parallel());
  EXPECT_EQ(1, pool->big_lock.depth());

  Signal main_inside, item_ran;
  std::atomic<bool> main_in_region{false};
  bool item_saw_main_inside = false;
  queue_work([&] {
    in_parallel([&] { main_inside.wait(); });
    item_saw_main_inside = main_in_region;
    dprintf(D_ALWAYS, "item ran\n");
    item_ran.set();
  });
  const WorkerThreadPtr self = thread_pool_get_handle(0);
  // The flag has to stay set until after the stop transition. The hooks end in the same begin and
  // end calls as above, which leave the lock alone when the flag is off, so clearing it early
  // would keep the lock from being taken back.
  self->set_enable_parallel(true);
  main_in_region = true;
  thread_safe_transition(1, true, "select", nullptr, __FILE__, __LINE__);
  EXPECT_EQ(0, pool->big_lock.depth());
  main_inside.set();
  // This waits without in_parallel because the start transition has already given up the lock that
  // the item needs.
  EXPECT_TRUE(item_ran.wait());
  thread_safe_transition(2, true, "select", nullptr, __FILE__, __LINE__);
  main_in_region = false;
  self->set_enable_parallel(false);
  EXPECT_EQ(1, pool->big_lock.depth());
  EXPECT_TRUE(item_saw_main_inside);

  const std::vector<std::string> lines = log.lines();
  // The searched text ends at the colon, so the line number that follows in the log does not
  // matter.
  const int entering =
      line_index(lines, "Entering thread safe start [select] in worker_pool_test.cpp:");
  const int left = line_index(lines, "Leaving thread safe start [select] in worker_pool_test.cpp:");
  const int item = line_index(lines, "item ran");
  const int stopping =
      line_index(lines, "Entering thread safe stop [select] in worker_pool_test.cpp:");
  const int stopped =
      line_index(lines, "Leaving thread safe stop [select] in worker_pool_test.cpp:");
  // With entering known to be found, the comparisons below also prove the later lines exist, since
  // a missing one is -1. The positions of left and item are not compared: the lock is free before
  // the start's last line is logged, so the item may get in first.
  ASSERT_GE(entering, 0);
  EXPECT_LT(entering, left);
  EXPECT_LT(entering, item);
  EXPECT_LT(item, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(0u, lines[item].rfind("(tid:2) ", 0)) << lines[item];
}

// The first handle request creates the main thread's record, so the direct call after it is the
// second creation and hits the assertion.
TEST(WorkerPoolDeathTest, TheMainThreadRecordIsMadeOnce) {
  EXPECT_EXIT(
      {
        thread_pool_get_handle(1);
        WorkerThread::create_main_thread();
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (already_been_here == false)"));
}

// The pool is created and its threads started in two separate calls, so that another thread can
// register in between. Should no pool be created, the child leaves with code 0, which fails the
// test because 4 is expected.
TEST(WorkerPoolDeathTest, APoolStartedOffTheRegisteredMainThreadIsFatal) {
  EXPECT_EXIT(
      {
        quarlo_test::configure_collector_pool("1");
        if (!create_worker_pool()) std::exit(0);
        // Another thread asks for its handle first and becomes the main one.
        std::thread([] { thread_pool_get_handle(0); }).join();
        start_worker_threads(worker_pool());
      },
      testing::ExitedWithCode(4), "Thread pool not initialized in the main thread");
}

}  // namespace
}  // namespace worker_pool_test
