#include "quarlo_utils/process/worker_pool.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Published once, before any worker starts, and never torn down: workers
// and foreign threads read it without a lock.
std::atomic<WorkerPool*> the_pool{nullptr};

using HandleGuard = std::lock_guard<quarlo_platform::CountingRecursiveMutex>;

void note_running_thread(WorkerPool* pool, const WorkerThreadPtr& item) {
  HandleGuard hold(pool->handle_lock);
  if (pool->threads_by_os_id.insert(quarlo_platform::calling_thread_id(), item) != 0) {
    EXCEPT("Threading data structures inconsistent!");
  }
}

// The item leaves both tables when it completes: nothing keeps a finished
// item alive, however long the collector runs.
void forget_finished_thread(WorkerPool* pool, const WorkerThreadPtr& item) {
  HandleGuard hold(pool->handle_lock);
  if (pool->threads_by_os_id.remove(quarlo_platform::calling_thread_id()) != 0) {
    EXCEPT("Threading data structures inconsistent!");
  }
  pool->threads_by_tid.remove(item->get_tid());
}

// Each pool thread, for ever: takes the queued items one at a time and runs
// them holding the big lock.
void worker_loop(WorkerPool* pool) {
  pool->big_lock.lock();
  for (;;) {
    while (pool->work_queue.empty()) pool->work_available.wait(pool->big_lock);
    WorkerThreadPtr item = std::move(pool->work_queue.front());
    pool->work_queue.pop_front();
    thread_pool_set_current_tid(item->get_tid());
    note_running_thread(pool, item);
    item->set_status(THREAD_RUNNING);
    ++pool->num_threads_busy_;
    ASSERT(pool->num_threads_busy_ <= pool->num_threads_);
    item->run();
    if (pool->num_threads_busy_ == pool->num_threads_) pool->worker_available.broadcast();
    --pool->num_threads_busy_;
    forget_finished_thread(pool, item);
    item->set_status(THREAD_COMPLETED);
  }
}

}  // namespace

void PoolCondition::wait(quarlo_platform::CountingRecursiveMutex& big_lock) {
  ASSERT(big_lock.depth() == 1);
  condition_.wait(big_lock);
}

WorkerPool::WorkerPool() : threads_by_os_id(hash_int), threads_by_tid(hash_int) {}

WorkerPool* worker_pool() { return the_pool.load(); }

bool create_worker_pool() {
  const SubsystemInfo* subsystem = get_mySubSystem();
  const bool collector =
      std::strcmp(subsystem->localNameOr(subsystem->getName()), "COLLECTOR") == 0;
  const int workers = collector ? config_int("THREAD_WORKER_POOL_SIZE", 0, 0, 2147483647) : 0;
  if (workers == 0) return false;
  WorkerPool* pool = new WorkerPool;
  pool->num_threads_ = workers;
  thread_pool_set_current_tid(0);
  the_pool.store(pool);
  return true;
}

int start_worker_threads(WorkerPool* pool) {
  pool->big_lock.lock();
  if (thread_pool_get_handle(0) != thread_pool_get_handle(1)) {
    EXCEPT("Thread pool not initialized in the main thread");
  }
  for (int i = 0; i < pool->num_threads_; ++i) {
    try {
      std::thread(worker_loop, pool).detach();
    } catch (const std::system_error& error) {
      EXCEPT("Unable to start worker thread %d of %d: %s", i + 1, pool->num_threads_, error.what());
    }
  }
  thread_pool_set_current_tid(1);
  return pool->num_threads_;
}

}  // namespace quarlo
