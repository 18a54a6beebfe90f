/*
 * Keeps one flag per thread; each guard saves the value it replaces and restores it when its scope
 * ends.
 */
#include "quarlo_daemon_core.V6/commands/enable_parallel.h"

namespace quarlo {

namespace {
thread_local bool parallel_mode = false;
}

bool thread_parallel_mode() { return parallel_mode; }

EnableParallel::EnableParallel(bool on) : previous_(parallel_mode) { parallel_mode = on; }

EnableParallel::~EnableParallel() { parallel_mode = previous_; }

}  // namespace quarlo
