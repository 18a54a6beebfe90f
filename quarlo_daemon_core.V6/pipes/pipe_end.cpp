/*
 * Keeps the main thread and a watcher thread from using one pipe end at the same time. The watched
 * event carries the hand-over: reset_watched_event marks the end as held, release_watch gives it
 * back, and wait_watched blocks until then with daemonCoreLock given up through CoreLockReleased.
 * The registered flag is separate from that event and has to be cleared, by cancel_watch or
 * set_unregistered, before the end is destroyed.
 */
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"

#include "quarlo_daemon_core.V6/lock/core_lock.h"
#include "quarlo_daemon_core.V6/pipes/core_lock_released.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

const char kWaitAssertion[] = "result == ((((DWORD )0x00000000L) ) + 0 )";

// At depth 0 nothing is unlocked and released_ stays false, so the destructor does not take a lock
// the caller never had. A depth of 2 is fatal because one unlock would leave the lock held through
// the wait.
CoreLockReleased::CoreLockReleased() {
  const int depth = daemonCoreLock.depth();
  if (depth == 0) return;
  if (depth != 1) EXCEPT("Assertion ERROR on (%s)", "daemonCoreLock.depth() == 1");
  daemonCoreLock.unlock();
  released_ = true;
}

CoreLockReleased::~CoreLockReleased() {
  if (released_) daemonCoreLock.lock();
}

PipeEnd::PipeEnd(int descriptor, bool overlapped, bool nonblocking, int pipe_size)
    : fd_(descriptor), pipe_size_(pipe_size), overlapped_(overlapped), nonblocking_(nonblocking) {
  watched_event_ = quarlo_platform::create_event();
  if (watched_event_ < 0) EXCEPT("Assertion ERROR on (%s)", "m_watched_event");
  // Set from the start, so that a wait on an end no watcher has held returns at once.
  quarlo_platform::set_event(watched_event_);
}

PipeEnd::~PipeEnd() {
  if (registered_.load()) EXCEPT("Assertion ERROR on (%s)", "!m_registered");
  quarlo_platform::close_event(watched_event_);
  // A close interrupted by a signal has still released the descriptor.
  if (fd_ >= 0) quarlo_platform::close_descriptor(fd_);
}

void PipeEnd::set_registered() {
  if (!overlapped_ || registered_.load()) {
    EXCEPT("Assertion ERROR on (%s)", "m_overlapped && !m_registered");
  }
  registered_ = true;
}

void PipeEnd::set_unregistered() {
  if (!registered_.load() || watched_event_ < 0) {
    EXCEPT("Assertion ERROR on (%s)", "m_registered && m_watched_event");
  }
  registered_ = false;
  quarlo_platform::set_event(watched_event_);
}

void PipeEnd::reset_watched_event() { quarlo_platform::reset_event(watched_event_); }

void PipeEnd::release_watch() { quarlo_platform::set_event(watched_event_); }

bool PipeEnd::wait_watched(bool poll_only) {
  int result;
  {
    // The inner scope ends before the result is looked at, so a caller that held the lock has it
    // again on return and in either failure path.
    CoreLockReleased unlocked;
    result = quarlo_platform::wait_for_any(&watched_event_, 1, poll_only ? 0 : -1);
  }
  if (result == quarlo_platform::kWaitTimedOut) return false;
  if (result != 0) EXCEPT("Assertion ERROR on (%s)", kWaitAssertion);
  return true;
}

void PipeEnd::cancel_watch() {
  // Once the watchers are stopped nobody holds the end any more.
  if (!daemonCoreGoingAway) wait_watched(false);
  // Read after the wait, since another thread may have unregistered the end while the lock was
  // given up, and set_unregistered is fatal on a cleared flag.
  if (registered_.load()) set_unregistered();
}

}  // namespace quarlo
