/*
 * Starts the worker pool, hands it work and lets threads pass the big lock between them. New work
 * is numbered, entered in the tid table and queued, and the caller then yields so that a worker
 * can get the lock. The tables and the tid counter are guarded by handle_lock, while callers of
 * thread_pool_add_work and thread_pool_yield must hold the big lock exactly once.
 */
#include "quarlo_utils/process/quarlo_threads.h"

#include <climits>
#include <mutex>
#include <thread>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/worker_pool.h"

namespace quarlo {

namespace {

using PoolGuard = std::lock_guard<quarlo_platform::CountingRecursiveMutex>;

const WorkerThreadPtr& main_thread_handle() {
  static const WorkerThreadPtr record = WorkerThread::create_main_thread();
  return record;
}

// The next tid no queued or running item has; 1 and INT_MAX wrap to 2.
int choose_tid(WorkerPool* pool) {
  // exists() answers 0 for a tid in use, so the loop goes on until one is free. The caller must
  // hold handle_lock until the tid is inserted, or two items could get the same one.
  do {
    ++pool->next_tid;
    if (pool->next_tid == 1 || pool->next_tid == INT_MAX) pool->next_tid = 2;
  } while (pool->threads_by_tid.exists(pool->next_tid) == 0);
  return pool->next_tid;
}

}  // namespace

int thread_pool_start() {
  static bool started = false;
  if (started) return -2;
  // Set before the pool is built, so a first call that ends without a pool still makes later ones
  // return -2.
  started = true;
  if (!create_worker_pool()) return 0;
  return start_worker_threads(worker_pool());
}

int thread_pool_size() {
  WorkerPool* pool = worker_pool();
  return pool ? pool->num_threads_ : 0;
}

int thread_pool_add_work(ThreadPoolRoutine routine, void* arg, int* tid, const char* description) {
  WorkerPool* pool = worker_pool();
  if (!pool) {
    if (tid) *tid = 0;
    routine(arg);
    return 0;
  }
  dprintf(D_THREADS, "Queing work to thread pool - w=%d tbusy=%d tmax=%d\n",
          static_cast<int>(pool->work_queue.size()), pool->num_threads_busy_, pool->num_threads_);
  // Checked again after each wait, because another thread may have taken the free worker before
  // this one got the big lock back.
  while (pool->num_threads_busy_ >= pool->num_threads_) {
    dprintf(D_ALWAYS, "WARNING: thread pool full - w=%d tbusy=%d tmax=%d\n",
            static_cast<int>(pool->work_queue.size()), pool->num_threads_busy_, pool->num_threads_);
    pool->worker_available.wait(pool->big_lock);
  }
  WorkerThreadPtr item(new WorkerThread(description, routine, arg));
  {
    PoolGuard hold(pool->handle_lock);
    item->set_tid(choose_tid(pool));
    pool->threads_by_tid.insert(item->get_tid(), item);
  }
  if (tid) *tid = item->get_tid();
  pool->work_queue.push_back(item);
  dprintf(D_THREADS, "Thread %s tid=%d status set to %s\n", item->get_name(), item->get_tid(),
          WorkerThread::status_name(item->get_status()));
  if (pool->work_queue.size() == 1) pool->work_available.broadcast();
  thread_pool_yield();
  return item->get_tid();
}

WorkerThreadPtr thread_pool_get_handle(int tid) {
  WorkerPool* pool = worker_pool();
  if (!pool || tid == 1) return main_thread_handle();
  if (tid < 0) tid = 0;
  PoolGuard hold(pool->handle_lock);
  WorkerThreadPtr found;
  if (tid > 1) {
    pool->threads_by_tid.findValue(tid, found);
    return found;
  }
  const int os_id = quarlo_platform::calling_thread_id();
  if (pool->threads_by_os_id.findValue(os_id, found) == 0) return found;
  // The first unknown thread to ask is recorded as the main thread, later ones get the zombie; the
  // main thread therefore has to ask first.
  if (pool->main_thread_registered) return WorkerThread::zombie();
  pool->main_thread_registered = true;
  pool->threads_by_os_id.insert(os_id, main_thread_handle());
  return main_thread_handle();
}

void thread_pool_set_switch_callback(ThreadPoolSwitchCallback callback) {
  // Without a pool the callback is dropped, so the pool must be started first.
  if (WorkerPool* pool = worker_pool()) pool->switch_callback.store(callback);
}

int thread_pool_begin_parallel() {
  WorkerPool* pool = worker_pool();
  if (!pool) return -1;
  if (!thread_pool_get_handle(0)->enable_parallel()) return 1;
  // The lock is recursive: at a greater depth one unlock would not release it.
  ASSERT(pool->big_lock.depth() == 1);
  pool->big_lock.unlock();
  return 0;
}

int thread_pool_end_parallel() {
  WorkerPool* pool = worker_pool();
  if (!pool) return -1;
  const WorkerThreadPtr self = thread_pool_get_handle(0);
  // The same test as in begin, so the flag must not change inside the region, or lock and unlock
  // would no longer pair up.
  if (!self->enable_parallel()) return 1;
  pool->big_lock.lock();
  self->set_status(THREAD_RUNNING);
  return 0;
}

int thread_pool_yield() {
  WorkerPool* pool = worker_pool();
  if (!pool) return -1;
  const WorkerThreadPtr self = thread_pool_get_handle(0);
  if (self->get_status() == THREAD_RUNNING) self->set_status(THREAD_READY);
  ASSERT(pool->big_lock.depth() == 1);
  pool->big_lock.unlock();
  // A thread that unlocks and locks at once nearly always wins the lock
  // back: stepping aside gives a waiting thread its moment.
  std::this_thread::yield();
  // Other threads may have run meanwhile, so callers must recheck shared state they read before
  // yielding.
  pool->big_lock.lock();
  self->set_status(THREAD_RUNNING);
  return 0;
}

}  // namespace quarlo
