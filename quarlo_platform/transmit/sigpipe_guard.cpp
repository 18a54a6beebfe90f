/*
 * Blocks SIGPIPE on construction, and on destruction removes one raised meanwhile before restoring
 * the mask.
 */
#include "quarlo_platform/transmit/sigpipe_guard.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace quarlo_platform {

namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  // Looked at before blocking: a SIGPIPE already pending is not ours to take.
  was_pending_ = sigpipe_pending();
  const sigset_t block = only_sigpipe();
  pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

SigpipeGuard::~SigpipeGuard() {
  const int saved = errno;
  // Must come before the mask is restored, since unblocking would deliver the pending signal.
  if (!was_pending_ && sigpipe_pending()) {
    const sigset_t pipe_only = only_sigpipe();
    const timespec no_wait{};
    // The zero time-out makes this a poll; only an interruption by another signal repeats it.
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

}  // namespace quarlo_platform
