// The state of the worker pool, shared by its operations (quarlo_threads)
// and its records' status changes (worker_thread). Callers outside this
// room use quarlo_threads.h.
//
// Lock order: big lock, then status lock, then handle lock. The handle and
// status locks are held for short sections only, never across a wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>

#include "quarlo_platform/threads/threads.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/process/worker_thread.h"

namespace quarlo {

// A condition waited on with the big lock held once: the wait gives the
// lock up completely and takes it back.
class PoolCondition {
 public:
  void wait(quarlo_platform::CountingRecursiveMutex& big_lock);
  void broadcast() { condition_.notify_all(); }

 private:
  std::condition_variable_any condition_;
};

struct WorkerPool {
  WorkerPool();

  // Held by whichever thread runs daemon code.
  quarlo_platform::CountingRecursiveMutex big_lock;
  // Guards the two tables, the tid counter and the main-thread mark.
  quarlo_platform::CountingRecursiveMutex handle_lock;
  // Guards the status-change bookkeeping below.
  quarlo_platform::CountingRecursiveMutex status_lock;

  HashTable<int, WorkerThreadPtr> threads_by_os_id;
  HashTable<int, WorkerThreadPtr> threads_by_tid;
  bool main_thread_registered = false;
  int next_tid = 0;

  std::atomic<ThreadPoolSwitchCallback> switch_callback{nullptr};
  int num_threads_ = 0;
  int num_threads_busy_ = 0;
  PoolCondition worker_available;
  PoolCondition work_available;
  std::deque<WorkerThreadPtr> work_queue;

  // Status-change bookkeeping: who became RUNNING last, and the one line
  // held back until it is known whether a yield handed the lock over.
  int last_running_tid = 0;
  int held_back_tid = 0;
  char held_back_line[200] = {};
};

// The pool, or null when there is none.
WorkerPool* worker_pool();

// The first steps of thread_pool_start: builds the pool when the process
// is the collector and asks for workers, and publishes it. False (and no
// pool) otherwise.
bool create_worker_pool();
// The rest of it, on the thread that becomes the main one: takes the big
// lock for good, checks that this thread is the registered main thread and
// starts the workers. Their number.
int start_worker_threads(WorkerPool* pool);

}  // namespace quarlo
