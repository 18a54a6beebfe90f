// EnableParallel: a scope guard over the calling thread's parallel flag.
//
// While the flag is set, a worker of the pool may give up the daemon core's
// lock around a blocking socket call (the socket layer's thread-safe marks
// ask `thread_parallel_mode`). The command protocol sets it while it reads a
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

// The form the protocol holds: one guard shared by the steps of a call.
using EnableParallelHold = std::shared_ptr<EnableParallel>;
inline EnableParallelHold hold_parallel(bool on) { return std::make_shared<EnableParallel>(on); }

}  // namespace quarlo
