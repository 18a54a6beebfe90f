// Process-shared locks: byte-range locks on open files and named mutexes.
//
// Byte-range locks are open-file-description locks (never classic fcntl
// locks, which a process loses when it closes any descriptor of the file).
// They serialise processes, not threads: an in-process table counts the
// holds of this process on one region of one file, so a second lock from any
// thread of the holding process succeeds at once instead of deadlocking, and
// only the last unlock gives the region up.
//
// Named mutexes are shared by every process that opens the same name. They
// are owned by a thread and re-entrant for it, like the host mutexes they
// stand in for. Across processes each name is an flock on a file in the
// mutex directory (an emulated store: see named_mutex_directory); when the
// owning process dies the host drops its flock, so the mutex is never left
// held by a dead owner.
//
// After fork() the child holds none of its parent's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarlo_platform {

enum class RegionLock { Wait, Try, Unlock };

// Locks, tries or unlocks [offset, offset + length) of the file open on fd.
// 0 on success; -1 with errno: EACCES when Try finds the region held by
// another process or Unlock finds it not held here, EBADF for a bad
// descriptor, other values from the host.
int lock_region(int fd, int64_t offset, int64_t length, RegionLock mode);

// Directory that holds the files behind named mutexes: $QUARLO_STATE_ROOT/mutex
// when that variable is set, else /tmp/quarlo-state/mutex. Created on first
// use, world-writable with the sticky bit so every account can share it.
std::string named_mutex_directory();

class NamedMutex {
 public:
  enum class WaitResult { Signaled, Abandoned, Timeout, Failed };

  // Opens (creating when needed) the mutex of this name. Null with errno
  // set when its file cannot be created.
  static std::unique_ptr<NamedMutex> open(const std::string& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits for ownership; timeout_ms < 0 waits without limit.
  WaitResult wait(int64_t timeout_ms);
  // Gives up one level of ownership; false when the calling thread does not
  // own the mutex.
  bool release();

  const std::string& name() const { return name_; }

 private:
  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace quarlo_platform
