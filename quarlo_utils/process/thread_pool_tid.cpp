/*
 * Pairs one process-wide flag with a per-thread id, so the first id set on one thread turns -1
 * into 0 on the others.
 */
#include "quarlo_utils/process/thread_pool_tid.h"

#include <atomic>

namespace quarlo {

namespace {
std::atomic<bool> pool_started{false};
thread_local int current_tid = 0;
}  // namespace

int thread_pool_current_tid() { return pool_started.load() ? current_tid : -1; }

void thread_pool_set_current_tid(int tid) {
  pool_started.store(true);
  current_tid = tid;
}

}  // namespace quarlo
