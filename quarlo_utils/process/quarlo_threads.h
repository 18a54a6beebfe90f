// The worker thread pool of the collector: work items run on a few threads
// that take turns under one process-wide lock, the big lock. Whoever runs
// daemon code holds it; a thread gives it up only inside parallel regions
// (around blocking socket calls, when its enable-parallel flag is set), in a
// yield, and while it waits for work or for a free worker.
//
// The pool exists only when the subsystem is COLLECTOR and
// THREAD_WORKER_POOL_SIZE is above 0. Without it work runs at once on the
// calling thread and the lock operations do nothing. The calling thread's
// tid is in thread_pool_tid.h: the main thread 1, work items 2 and up.
#pragma once

#include "quarlo_utils/process/worker_thread.h"

namespace quarlo {

// Called with the context slot of a thread that starts running.
using ThreadPoolSwitchCallback = void (*)(Service** incoming_context);

// Builds the pool on the first call, which must come from the main thread:
// the number of workers started, 0 when there is no pool; -2 on any later
// call.
int thread_pool_start();
// Workers started: 0 when there is no pool.
int thread_pool_size();
// Queues routine(arg) as a work item named description ("Unnamed" when
// null) and returns its tid, also stored in *tid; waits, giving up the big
// lock, while every worker is busy. Without a pool: *tid = 0, routine(arg)
// runs before returning, result 0.
int thread_pool_add_work(ThreadPoolRoutine routine, void* arg, int* tid, const char* description);
// 0 (or negative): the calling thread's record, the zombie for a thread
// the pool does not know; 1: the main thread's; else the queued or running
// item with that tid, empty when there is none (a completed item has left
// the table). Without a pool always the main thread's.
WorkerThreadPtr thread_pool_get_handle(int tid);
void thread_pool_set_switch_callback(ThreadPoolSwitchCallback callback);
// The parallel-region marks: -1 without a pool, 1 when the calling
// thread's enable-parallel flag is clear (the lock stays held), 0 when the
// lock was given up (begin) or taken back (end).
int thread_pool_begin_parallel();
int thread_pool_end_parallel();
// Lets another thread take the big lock for a moment: -1 without a pool.
int thread_pool_yield();

}  // namespace quarlo
