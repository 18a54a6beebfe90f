// The id of the calling worker thread of the daemon core's thread pool.
#pragma once

namespace quarlo {

// The calling worker's id, from thread-local storage; -1 while no worker
// pool was ever started. Threads that are not workers of a started pool
// answer 0.
int thread_pool_current_tid();

// Used by the worker pool: marks the pool as started and gives the calling
// thread its id.
void thread_pool_set_current_tid(int tid);

}  // namespace quarlo
