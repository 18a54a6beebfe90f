// Suspending one thread of the calling process alone.
//
// A stop signal would stop every thread, the caller's included, so a thread
// of our own is suspended by a real-time signal sent to it alone (tgkill,
// the kernel-id form of pthread_kill), whose handler waits in sigsuspend
// until the thread is released. The handler is async-signal-safe: it reads
// and writes lock-free slots and makes no other call than sigsuspend.
// While it waits, every other signal is blocked on that thread, so the
// thread runs nothing until it is released.
//
// The suspend counts stay with the caller (process_signals); this unit only
// parks a thread when its count leaves 0 and releases it when the count
// returns to 0. Both run under the caller's lock.
#pragma once

#include <cstdint>

#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

// The real-time signal the suspension sends; no other part of the runtime
// uses it.
int own_thread_suspend_signal();

// Parks the thread `tid` of this process (never the calling thread, which
// would wait for itself). Returns once the thread waits in the handler:
// kErrorSuccess; kErrorInvalidParameter when the thread ended first;
// kErrorTimeout when it did not stop within two seconds (it blocks the
// signal, or sits in an uninterruptible wait), and then nothing is held;
// kErrorNotEnoughMemory when too many threads are parked at once.
// `thread_handle` (from open_thread_handle) tells whether the thread ended.
uint32_t park_own_thread(ThreadId tid, int thread_handle);

// Lets a parked thread go on (or one whose park signal is still on its way:
// that signal then finds nothing to wait for).
void release_own_thread(ThreadId tid);

}  // namespace quarlo_platform
