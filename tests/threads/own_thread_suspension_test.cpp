// A thread of this process held alone: it takes no step while any of its
// suspensions is held, the other threads go on, and the counts come back.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/own_thread_suspension.h"
#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"

namespace own_thread_suspension_test {
namespace {

using namespace quarlo_platform;
using std::chrono::milliseconds;

// A thread that counts its steps, one a millisecond, until it is stopped;
// with block_suspension it blocks the suspension's signal until told to
// take it.
class Stepper {
 public:
  explicit Stepper(bool block_suspension = false) : block_(block_suspension) {
    thread_ = std::thread([this] { run(); });
    while (tid_.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Stepper() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  ThreadId tid() const { return tid_.load(); }
  int steps() const { return steps_.load(); }
  void stop() { stop_ = true; }
  void join() {
    stop();
    thread_.join();
  }
  void take_the_signal() { unblock_ = true; }

  // Whether it takes at least two more steps within ten seconds.
  bool advances() const {
    const int from = steps();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (steps() < from + 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  // Whether it takes no step in 200 ms.
  bool stands_still() const {
    const int from = steps();
    std::this_thread::sleep_for(milliseconds(200));
    return steps() == from;
  }

 private:
  void run() {
    sigset_t ours;
    sigemptyset(&ours);
    sigaddset(&ours, own_thread_suspend_signal());
    if (block_) pthread_sigmask(SIG_BLOCK, &ours, nullptr);
    tid_ = current_thread_id();
    while (!stop_) {
      if (unblock_.exchange(false)) pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
      ++steps_;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  bool block_;
  std::atomic<ThreadId> tid_{0};
  std::atomic<int> steps_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> unblock_{false};
  std::thread thread_;
};

TEST(OwnThreadSuspension, AHeldThreadStandsStillUntilItsLastCountIsTakenBack) {
  Stepper held;
  Stepper other;
  const int handle = open_thread_handle(held.tid());
  ASSERT_GE(handle, 0);

  EXPECT_EQ(suspend_thread(handle), 0);
  EXPECT_TRUE(held.stands_still());
  EXPECT_TRUE(other.advances()) << "only the named thread is held";
  EXPECT_EQ(suspend_thread(handle), 1);
  EXPECT_EQ(thread_suspend_count(current_process_id(), held.tid()), 2u);

  EXPECT_EQ(resume_thread(handle), 2);
  EXPECT_TRUE(held.stands_still()) << "one suspension is still held";
  EXPECT_EQ(resume_thread(handle), 1);
  EXPECT_TRUE(held.advances());
  EXPECT_EQ(thread_suspend_count(current_process_id(), held.tid()), 0u);
  EXPECT_EQ(resume_thread(handle), 0);
  EXPECT_EQ(last_error(), kErrorSuccess);

  // Held and let go in quick turns: each hold is whole when it returns.
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(suspend_thread(handle), 0) << "round " << round << ", error " << last_error();
    const int at = held.steps();
    std::this_thread::sleep_for(milliseconds(3));
    EXPECT_EQ(held.steps(), at) << round;
    ASSERT_EQ(resume_thread(handle), 1) << round;
  }
  EXPECT_TRUE(held.advances());
  close_thread_handle(handle);
}

TEST(OwnThreadSuspension, RefusalsSayWhyAndHoldNothing) {
  // The calling thread would wait for itself.
  const int own = open_thread_handle(current_thread_id());
  ASSERT_GE(own, 0);
  EXPECT_EQ(suspend_thread(own), -1);
  EXPECT_EQ(last_error(), kErrorNotSupported);
  close_thread_handle(own);

  // A thread that blocks the signal is not reported held while it runs;
  // the signal it takes later finds nothing to wait for.
  Stepper deaf(true);
  const int deaf_handle = open_thread_handle(deaf.tid());
  ASSERT_GE(deaf_handle, 0);
  EXPECT_EQ(suspend_thread(deaf_handle), -1);
  EXPECT_EQ(last_error(), kErrorTimeout);
  EXPECT_EQ(thread_suspend_count(current_process_id(), deaf.tid()), 0u);
  deaf.take_the_signal();
  EXPECT_TRUE(deaf.advances());
  close_thread_handle(deaf_handle);

  // A thread that has ended.
  Stepper ended;
  const int ended_handle = open_thread_handle(ended.tid());
  ASSERT_GE(ended_handle, 0);
  const ThreadId ended_tid = ended.tid();
  ended.join();
  EXPECT_EQ(suspend_thread(ended_handle), -1);
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
  EXPECT_EQ(thread_suspend_count(current_process_id(), ended_tid), 0u);
  close_thread_handle(ended_handle);
}

}  // namespace
}  // namespace own_thread_suspension_test
