// The worker thread pool of the central daemons, as far as a process
// without a pool needs it: work runs at once on the calling thread, and the
// parallel-region hooks report that there is no pool. The pool itself, with
// its threads taking turns under one lock, comes later; the tid of the
// calling thread is in thread_pool_tid.h.
#pragma once

namespace quarlo {

using ThreadPoolRoutine = void (*)(void* arg);
using ThreadPoolSwitchCallback = void (*)(void** incoming_context);

// Workers started: 0 when there is no pool.
int thread_pool_start();
int thread_pool_size();
// Without a pool: *tid = 0, routine(arg) runs before returning, result 0.
int thread_pool_add_work(ThreadPoolRoutine routine, void* arg, int* tid,
                         const char* description);
void thread_pool_set_switch_callback(ThreadPoolSwitchCallback callback);
// -1 without a pool.
int thread_pool_begin_parallel();
int thread_pool_end_parallel();
int thread_pool_yield();

}  // namespace quarlo
