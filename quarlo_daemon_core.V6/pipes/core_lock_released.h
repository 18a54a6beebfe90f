// daemonCoreLock given up for one wait inside a pipe operation and taken
// back afterwards, so that watcher threads and the closing thread of a pipe
// make progress meanwhile. A thread that holds the lock holds it once (the
// loop's depth); one that does not hold it waits as it is.
#pragma once

namespace quarlo {

// The assertion text of a pipe wait that ended other than signalled.
extern const char kWaitAssertion[];

class CoreLockReleased {
 public:
  CoreLockReleased();
  ~CoreLockReleased();
  CoreLockReleased(const CoreLockReleased&) = delete;
  CoreLockReleased& operator=(const CoreLockReleased&) = delete;

 private:
  bool released_ = false;
};

}  // namespace quarlo
