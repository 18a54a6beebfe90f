#include "quarlo_utils/process/quarlo_threads.h"

namespace quarlo {

int thread_pool_start() { return 0; }

int thread_pool_size() { return 0; }

int thread_pool_add_work(ThreadPoolRoutine routine, void* arg, int* tid, const char*) {
  if (tid) *tid = 0;
  routine(arg);
  return 0;
}

void thread_pool_set_switch_callback(ThreadPoolSwitchCallback) {}

int thread_pool_begin_parallel() { return -1; }

int thread_pool_end_parallel() { return -1; }

int thread_pool_yield() { return -1; }

}  // namespace quarlo
