// Stopping, continuing and ending other processes and holding threads of
// this one: thread suspension with suspend counts, and termination.
//
// Linux stops whole processes, never a single thread. So the layer keeps a
// suspend count for every thread a caller suspended and acts on the thread's
// process: the first count above 0 among its threads sends the process
// SIGSTOP; when every count of its threads is back at 0 it gets SIGCONT.
// While any count is above 0 the whole process stands still, the threads no
// caller named included. The suspension that sends SIGSTOP returns once every
// thread has stopped, so no thread is started after it returns.
//
// A thread is named by a handle from open_thread_handle (process_table.h),
// which stays tied to that one thread: once the thread has ended, the handle
// never reaches a later thread given the same id. The signals go through a
// pidfd held while the process is stopped, so SIGCONT never reaches a later
// process given the same pid.
//
// A thread of the calling process is the exception: it is held alone, by a
// signal to that thread whose handler waits until its count is back at 0
// (own_thread_suspension.h); the other threads go on.
//
// The counts are process-wide and locked; they know nothing of stops and
// continues that others send.
#pragma once

#include <cstdint>

#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

// Suspends the thread once more. The count it had before, or -1 with the
// thread's last error set: 6 for a handle that names no thread, 87 for a
// thread that has ended, 50 for the calling thread itself (it would wait
// for itself), 1460 for a thread of this process that did not stop within
// two seconds, else the code of the failed host call.
int32_t suspend_thread(int thread_handle);

// Takes one suspension back. The count it had before (0: it was not
// suspended here, and nothing changes), or -1 with the last error set as
// above. A thread that ended while suspended still gives its count back, so
// that a process that died while stopped leaves nothing behind.
int32_t resume_thread(int thread_handle);

// The suspend count this layer keeps for the thread (0 when none).
uint32_t thread_suspend_count(ProcessId pid, ThreadId tid);

// Ends the process at once (SIGKILL; a killed process has no exit code of
// its own choosing). `process_handle` is a pidfd from open_process_handle.
// True when the kill was delivered; false with the last error set.
bool terminate_process(int process_handle);

// Stops the whole process with SIGSTOP at once, without waiting and without
// a suspend count (the counts above know nothing of it): to hold a family
// still before its members are signalled one by one. Never pid 0 or 1.
// False with errno set.
bool stop_process_now(ProcessId pid);

}  // namespace quarlo_platform
