/*
 * Runs the installed start or stop hook when a thread crosses into or out of the single-threaded
 * part of the program, logging both sides of the call on request. The hooks are process-wide
 * atomics that set_thread_safe_hooks may replace at any moment.
 */
#include "quarlo_utils/process/mark_thread.h"

#include <atomic>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
// Installed by the daemon core's reconfiguration while other threads may be
// in a blocking call and read them.
std::atomic<ThreadSafeHook> start_hook{nullptr};
std::atomic<ThreadSafeHook> stop_hook{nullptr};
}  // namespace

// Passing null uninstalls a hook; transitions of that mode then return without logging.
void set_thread_safe_hooks(ThreadSafeHook start, ThreadSafeHook stop) {
  start_hook = start;
  stop_hook = stop;
}

void thread_safe_transition(int mode, bool log, const char* name, const char*, const char* file,
                            int line) {
  // The hook is loaded once into this local, so the null test and the call use the same pointer
  // even if another thread swaps it in between.
  ThreadSafeHook hook = nullptr;
  const char* word = nullptr;
  if (mode == 1) {
    hook = start_hook;
    word = "start";
  } else if (mode == 2) {
    hook = stop_hook;
    word = "stop";
  } else {
    EXCEPT("unexpected mode: %d", mode);
  }
  if (!hook) return;
  // Decided once, so an "Entering" line gets its "Leaving" line even if the log level changes
  // during the hook.
  const bool logging = log && dprintf_category_enabled(D_THREADS | D_VERBOSE);
  const long tid = logging ? static_cast<long>(quarlo_platform::current_thread_id()) : 0;
  if (logging) {
    dprintf(D_THREADS, "Entering thread safe %s [%s] in %s:%d %ld()\n", word, name ? name : "",
            path_basename(file), line, tid);
  }
  hook();
  if (logging) {
    dprintf(D_THREADS, "Leaving thread safe %s [%s] in %s:%d %ld()\n", word, name ? name : "",
            path_basename(file), line, tid);
  }
}

}  // namespace quarlo
