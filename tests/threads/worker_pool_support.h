// Helpers for tests that run work items on a real worker pool: the
// collector's configuration, items made from lambdas, parallel regions and
// signals the test's threads wait on without ever waiting for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "quarlo_utils/process/mark_thread.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo_test {

// The process is the collector with a pool of `workers`, and the socket
// layer's marks lead to the pool's parallel-region hooks.
inline void configure_collector_pool(const char* workers) {
  quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);
  quarlo::insert_config_knob("THREAD_WORKER_POOL_SIZE", workers);
  quarlo::set_thread_safe_hooks([] { quarlo::thread_pool_begin_parallel(); },
                                [] { quarlo::thread_pool_end_parallel(); });
}

// Queues fn as a work item; its tid.
inline int queue_work(std::function<void()> fn, const char* name = nullptr, int* tid = nullptr) {
  auto* work = new std::function<void()>(std::move(fn));
  return quarlo::thread_pool_add_work(
      [](void* arg) {
        auto* held = static_cast<std::function<void()>*>(arg);
        (*held)();
        delete held;
      },
      work, tid, name);
}

// Runs fn with the big lock given up, as a blocking socket call of a thread
// with its enable-parallel flag set would.
inline void in_parallel(const std::function<void()>& fn) {
  const quarlo::WorkerThreadPtr self = quarlo::thread_pool_get_handle(0);
  const bool previous = self->enable_parallel();
  self->set_enable_parallel(true);
  quarlo::thread_pool_begin_parallel();
  fn();
  quarlo::thread_pool_end_parallel();
  self->set_enable_parallel(previous);
}

// A one-way signal between test threads, outside the pool's locks.
class Signal {
 public:
  void set() {
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // False when it was not set within ten seconds.
  bool wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard<std::mutex> hold(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace quarlo_test
