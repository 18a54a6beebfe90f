/*
 * Reads and sets the parallel flag through pool handle 0. The two wait functions hold a guard
 * across their pool call, since that hook tests the flag, and then restore the earlier value.
 */
#include "quarlo_daemon_core.V6/threads/enable_parallel.h"

#include "quarlo_utils/process/quarlo_threads.h"

namespace quarlo {

bool thread_parallel_mode() { return thread_pool_get_handle(0)->enable_parallel(); }

EnableParallel::EnableParallel(bool on) : previous_(thread_parallel_mode()) {
  thread_pool_get_handle(0)->set_enable_parallel(on);
}

EnableParallel::~EnableParallel() { thread_pool_get_handle(0)->set_enable_parallel(previous_); }

void leave_pool_lock_for_wait() {
  EnableParallel parallel(true);
  thread_pool_begin_parallel();
}

void enter_pool_lock_after_wait() {
  EnableParallel parallel(true);
  thread_pool_end_parallel();
}

}  // namespace quarlo
