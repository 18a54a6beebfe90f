// Threads started through the daemon core and the handler context each
// worker of the pool keeps.
#pragma once

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class Stream;

// The handler-data pointers of one worker of the pool, saved while another
// worker holds the lock.
class DCThreadState : public Service {
 public:
  explicit DCThreadState(int pool_tid) : tid(pool_tid) {}
  int get_tid() const { return tid; }
  void** current_handler_data = nullptr;
  void** last_registered_data = nullptr;

 private:
  int tid;
};

// What a thread started by the daemon core runs: start(arg, sock) in priv.
// arg is a malloc'd block freed after the call; sock may be null and is
// deleted after the call.
struct ThreadStartRecord {
  int (*start)(void* arg, Stream* sock) = nullptr;
  void* arg = nullptr;
  Stream* sock = nullptr;
  priv_state priv = PRIV_UNKNOWN;
};

// Runs a heap-allocated record and frees it; the start function's result.
int win32_thread_start_func(ThreadStartRecord* record);

// The pool tid whose handler-data pointers are loaded now: the main
// thread's until the first switch.
extern int lastContextTid;

// Gives the main thread of a started pool its context, once, so that the
// first switch, whichever thread it brings in, has somewhere to save the
// main thread's handler data. Nothing without a pool.
void dc_adopt_main_thread_context();

// The worker pool's context-switch callback, called on the thread that
// starts running with its record's context slot: saves the handler-data
// pointers into the context of the thread that ran before and loads the
// incoming thread's (made on its first switch). Never called while the
// process has no pool.
void dc_thread_context_switch(Service** incoming_context);

}  // namespace quarlo
