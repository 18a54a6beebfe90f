// EnableParallel: a scope guard over the calling thread's parallel flag, the
// enable-parallel flag of its worker-pool record.
//
// While the flag is set, a thread of the pool gives up the pool's lock
// around a blocking socket call (the socket layer's thread-safe marks call
// the pool's parallel-region hooks, which test the flag). The event loop
// sets it around its wait; the command protocol sets it while it reads a
// handshake and clears it around handlers, so a handler never blocks with
// the lock given away. Outside a pool the flag changes nothing.
#pragma once

#include <memory>

namespace quarlo {

// The calling thread's parallel flag (false until set).
bool thread_parallel_mode();

class EnableParallel {
 public:
  explicit EnableParallel(bool on);
  ~EnableParallel();
  EnableParallel(const EnableParallel&) = delete;
  EnableParallel& operator=(const EnableParallel&) = delete;

 private:
  bool previous_;
};

// The event loop's wait as a parallel region of the calling thread. The
// selector's own marks would take the pool's lock back before the loop
// re-enters daemonCoreLock, the reverse of the order every handler holds
// the two in; so the loop gives the pool's lock up itself before it leaves
// daemonCoreLock and takes it back after re-entering it.
void leave_pool_lock_for_wait();
void enter_pool_lock_after_wait();

// The form the protocol holds: one guard shared by the steps of a call.
using EnableParallelHold = std::shared_ptr<EnableParallel>;
inline EnableParallelHold hold_parallel(bool on) { return std::make_shared<EnableParallel>(on); }

}  // namespace quarlo
