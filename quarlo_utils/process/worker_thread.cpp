#include "quarlo_utils/process/worker_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/worker_pool.h"

namespace quarlo {

namespace {

const char* const kStatusChange = "Thread %d (%s) status change from %s to %s\n";

void log_status_change(int tid, const char* name, int from, int to) {
  dprintf(D_THREADS, kStatusChange, tid, name, WorkerThread::status_name(from),
          WorkerThread::status_name(to));
}

char* copy_of_name(const char* name) {
  char* copy = strdup(name);
  ASSERT(copy);
  return copy;
}

}  // namespace

WorkerThread::WorkerThread(const char* name, ThreadPoolRoutine routine, void* arg)
    : routine_(routine), arg_(arg), name_(copy_of_name(name ? name : "Unnamed")) {}

WorkerThread::WorkerThread(Special, const char* name, int tid)
    : name_(copy_of_name(name)), tid_(tid) {}

// The tid table holds a handle of every item until the item completes, so a
// record only ever dies outside it: nothing to remove here.
WorkerThread::~WorkerThread() {
  std::free(name_);
  delete context_;
}

WorkerThreadPtr WorkerThread::create_main_thread() {
  static bool already_been_here = false;
  ASSERT(already_been_here == false);
  already_been_here = true;
  return WorkerThreadPtr(new WorkerThread(Special{}, "Main Thread", 1));
}

const WorkerThreadPtr& WorkerThread::zombie() {
  static const WorkerThreadPtr record(new WorkerThread(Special{}, "zombie", 0));
  return record;
}

const char* WorkerThread::status_name(int status) {
  static const char* const names[] = {"UNBORN", "READY", "RUNNING", "WAITING", "COMPLETED"};
  return status >= THREAD_UNBORN && status <= THREAD_COMPLETED ? names[status] : "Unknown";
}

void WorkerThread::set_status(ThreadStatus status) {
  const ThreadStatus old_status = status_.load();
  if (old_status == THREAD_COMPLETED || old_status == status) return;
  status_.store(status);
  WorkerPool* pool = worker_pool();
  if (!pool) return;

  bool switch_context = status == THREAD_RUNNING;
  {
    std::lock_guard<quarlo_platform::CountingRecursiveMutex> hold(pool->status_lock);
    const int last = pool->last_running_tid;
    if (status == THREAD_RUNNING && last > 0 && last != tid_) {
      // The thread that ran before this one is no longer running, whether
      // or not it noticed (it may sit in a parallel region).
      const WorkerThreadPtr previous = thread_pool_get_handle(last);
      if (previous && previous->status_.load() == THREAD_RUNNING) {
        previous->status_.store(THREAD_READY);
        log_status_change(previous->tid_, previous->name_, THREAD_RUNNING, THREAD_READY);
      }
    }
    const bool yielding = old_status == THREAD_RUNNING && status == THREAD_READY;
    const bool resuming = old_status == THREAD_READY && status == THREAD_RUNNING;
    if (yielding) {
      // Kept without its newline: it is logged later as one line of its own.
      char* line = pool->held_back_line;
      std::snprintf(line, sizeof pool->held_back_line, kStatusChange, tid_, name_,
                    status_name(old_status), status_name(status));
      line[std::strcspn(line, "\n")] = '\0';
      pool->held_back_tid = tid_;
    } else if (resuming && pool->held_back_tid == tid_) {
      // A yield that got the lock straight back: nothing changed hands.
      pool->held_back_tid = 0;
      switch_context = false;
    } else {
      if (pool->held_back_tid != 0) dprintf(D_THREADS, "%s\n", pool->held_back_line);
      pool->held_back_tid = 0;
      log_status_change(tid_, name_, old_status, status);
    }
    if (status == THREAD_RUNNING) pool->last_running_tid = tid_;
  }
  const ThreadPoolSwitchCallback callback = pool->switch_callback.load();
  if (switch_context && callback) callback(&context_);
}

}  // namespace quarlo
