// One write to a pipe or socket that may have lost its reader, without the
// process ending on SIGPIPE and without changing its disposition (children
// would inherit an ignored one).
//
// While a SigpipeGuard lives, SIGPIPE is blocked on the calling thread. On
// the way out a SIGPIPE that became pending meanwhile (and was not pending
// before) is taken away, then the thread's mask is put back; errno is kept.
// The write itself fails with EPIPE.
#pragma once

#include <signal.h>

namespace quarlo_platform {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_{};
  bool was_pending_ = false;
};

}  // namespace quarlo_platform
