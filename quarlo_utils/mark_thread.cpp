/*
 * Runs a registered hook when a thread enters or leaves a thread safe stretch, with optional log
 * lines around the call. set_thread_safe_hooks stores the two hooks, and thread_safe_transition
 * picks one by mode: 1 for start, 2 for stop.
 */
#include "quarlo_utils/mark_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "quarlo_utils/dprintf.h"
#include "quarlo_utils/except.h"

namespace quarlo {

namespace {
ThreadSafeHook start_hook = nullptr;
ThreadSafeHook stop_hook = nullptr;

// Returns a pointer into path, not a copy: "a/b.cpp" gives "b.cpp".
const char* last_component(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

void set_thread_safe_hooks(ThreadSafeHook start, ThreadSafeHook stop) {
  start_hook = start;
  stop_hook = stop;
}

void thread_safe_transition(int mode, bool log, const char* name, const char*, const char* file,
                            int line) {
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
  // Comes after the mode check, so a wrong mode is reported even with no hooks set. Without a hook
  // nothing is logged either.
  if (!hook) return;
  // Decided once, so that the Entering and Leaving lines stay paired even if the hook changes the
  // mask.
  const bool logging = log && (dprintf_verbose_categories & (1u << D_THREADS));
  const long tid = syscall(SYS_gettid);
  if (logging) {
    dprintf(D_THREADS, "Entering thread safe %s [%s] in %s:%d %ld()\n", word, name ? name : "",
            last_component(file), line, tid);
  }
  hook();
  if (logging) {
    dprintf(D_THREADS, "Leaving thread safe %s [%s] in %s:%d %ld()\n", word, name ? name : "",
            last_component(file), line, tid);
  }
}

}  // namespace quarlo
