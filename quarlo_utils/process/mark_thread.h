// Marks around blocking calls: a thread announces that it leaves (stop) or
// re-enters (start) the part of the program that only one thread may run at
// a time, through hooks that the daemon core installs.
#pragma once

namespace quarlo {

using ThreadSafeHook = void (*)();

// mode 1: start hook, mode 2: stop hook; any other mode is fatal. Nothing
// happens while the hook is not installed. With log and D_THREADS verbose,
// the transition is logged before and after the hook.
void thread_safe_transition(int mode, bool log, const char* name, const char* ignored,
                            const char* file, int line);

void set_thread_safe_hooks(ThreadSafeHook start, ThreadSafeHook stop);

}  // namespace quarlo
