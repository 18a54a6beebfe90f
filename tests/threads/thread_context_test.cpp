// The daemon core with a worker pool: reconfiguration starts it, the loop's
// wait lets items run, and each thread keeps its own handler data across
// the pool's context switches.
#include "quarlo_daemon_core.V6/threads/thread_context.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "tests/support/death_text.h"
#include "tests/threads/collector_core_support.h"

namespace thread_context_test {
namespace {

using namespace quarlo;
using quarlo_test::CollectorCore;
using quarlo_test::in_parallel;
using quarlo_test::queue_work;
using quarlo_test::Signal;

TEST(DaemonCoreWorkerPool, ReconfigurationStartsThePoolAndTheLoopWaitLetsItemsRun) {
  CollectorCore world;
  EXPECT_EQ(2, thread_pool_size());
  EXPECT_EQ(1, thread_pool_current_tid());
  world.core.reloadConfig();  // a later reconfiguration keeps the pool
  EXPECT_EQ(2, thread_pool_size());

  Signal go;
  std::atomic<bool> ran{false};
  int item_tid = 0;
  queue_work([&] {
    in_parallel([&] { go.wait(); });
    // Only the loop's wait gives the lock up now.
    item_tid = thread_pool_current_tid();
    // item_tid is a plain int, so it is written before the atomic ran, and the test reads it after
    // it has seen ran turn true.
    ran = true;
    DaemonCore::current()->Wake_up_select();
  });
  // The main thread still holds the big lock here. The signal ends go.wait(), but the item has to
  // take the lock back before it can leave in_parallel, so ran turns true only once runUntil gives
  // the lock up.
  go.set();
  EXPECT_TRUE(world.core.runUntil([&] { return ran.load(); }, 10000));
  EXPECT_EQ(2, item_tid);
}

TEST(DaemonCoreWorkerPool, EachThreadSeesItsOwnHandlerData) {
  CollectorCore world;
  void* main_slot = nullptr;
  void* slot_a = nullptr;
  void* slot_b = nullptr;
  currentHandlerData = &main_slot;
  lastRegisteredData = &main_slot;

  Signal a_inside, b_inside, go_a, go_b, a_done, b_done;
  bool a_kept = false, b_kept = false;
  // The references lead to locals of the test, which must outlive both items; the waits for a_done
  // and b_done below see to that.
  auto item = [](void** slot, Signal& inside, Signal& go, Signal& done, bool& kept) {
    return [slot, &inside, &go, &done, &kept] {
      currentHandlerData = slot;
      lastRegisteredData = slot;
      in_parallel([&] {
        inside.set();
        go.wait();
      });
      // If the threads shared one pair of pointers, the item that stored last would have
      // overwritten the other's, and at least one of the two checks would fail.
      kept = currentHandlerData == slot && lastRegisteredData == slot;
      done.set();
    };
  };
  queue_work(item(&slot_a, a_inside, go_a, a_done, a_kept), "a");
  queue_work(item(&slot_b, b_inside, go_b, b_done, b_kept), "b");
  // Both items have to be parked in their regions before either is let go, so that three different
  // values are in use at once. Waiting for a_done before go_b makes a's check run while b is still
  // parked.
  in_parallel([&] {
    ASSERT_TRUE(a_inside.wait());
    ASSERT_TRUE(b_inside.wait());
    go_a.set();
    ASSERT_TRUE(a_done.wait());
    go_b.set();
    ASSERT_TRUE(b_done.wait());
  });
  EXPECT_TRUE(a_kept);
  EXPECT_TRUE(b_kept);
  EXPECT_EQ(&main_slot, currentHandlerData);
  EXPECT_EQ(&main_slot, lastRegisteredData);
}

// A pool started without the daemon core's reconfiguration: the main
// thread has no context yet.
void start_bare_pool() {
  quarlo_test::configure_collector_pool("1");
  ASSERT_EQ(1, thread_pool_start());
  thread_pool_set_switch_callback(dc_thread_context_switch);
}

TEST(DaemonCoreWorkerPoolDeathTest, ContextsMustBelongToTheirThreads) {
  // EXPECT_EXIT runs its block in a child process, so each case starts a pool of its own. Here tid
  // 1 has no context in its slot when the callback is called by hand.
  EXPECT_EXIT(
      {
        start_bare_pool();
        Service* incoming = nullptr;
        dc_thread_context_switch(&incoming);
      },
      testing::ExitedWithCode(4), "ERROR: daemonCore - no thread context for tid 1");
  // The main thread's slot holds a state made for tid 7, so the check of the outgoing context
  // fails.
  EXPECT_EXIT(
      {
        start_bare_pool();
        *thread_pool_get_handle(1)->context_slot() = new DCThreadState(7);
        Service* incoming = nullptr;
        dc_thread_context_switch(&incoming);
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (outgoing_context->get_tid() == last_tid)"));
  // The main thread's own context is in order this time, so the outgoing check passes and the
  // incoming state, made for tid 5 but handed over on tid 1, is what fails.
  EXPECT_EXIT(
      {
        start_bare_pool();
        dc_adopt_main_thread_context();
        Service* incoming = new DCThreadState(5);
        dc_thread_context_switch(&incoming);
      },
      testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("Assertion ERROR on (incoming_context->get_tid() == current_tid)"));
}

}  // namespace
}  // namespace thread_context_test
