// Process-shared locks: exclusive locks on open files and named mutexes.
//
// A file lock is an flock on a fresh open file description of the file the
// caller's descriptor names (never on the caller's own description, which a
// child of fork() shares: parent and child must exclude each other whatever
// descriptor they lock through). The lock covers the whole file and is
// exclusive for readers and writers alike. It serialises processes, not
// threads: an in-process table counts the holds of this process on one
// file, so a second lock from any thread of the holding process succeeds at
// once instead of deadlocking, and only the last unlock gives the file up.
//
// Named mutexes are shared by every process of one account that opens the
// same name. They are owned by a thread and re-entrant for it, like the host
// mutexes they stand in for. Across processes each name is an flock on a
// file in the mutex directory under the state root; when the owning process
// dies the host drops its flock, so the mutex is never left held by a dead
// owner. A mutex file that belongs to another account is refused: whoever
// made it could hold it for ever.
//
// After fork() the child holds none of its parent's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quarlo_platform {

enum class FileLockRequest { Wait, Try, Unlock };
enum class FileLockAccess { Read, Write };

// Locks, tries or unlocks the file open on fd. A read lock needs a
// descriptor open for reading, a write lock one open for writing.
// 0 on success; -1 with errno: EACCES when Try finds the file held by
// another process or Unlock finds it not held here, EBADF for a descriptor
// that is not open or not open for the access asked, other values from the
// host.
int lock_whole_file(int fd, FileLockRequest request, FileLockAccess access);

// Directory that holds the files behind named mutexes: "mutex" under the
// state root (see state_root.h), made private to the account on first use.
// Empty with errno set (and *problem, when given, saying why) when it cannot
// be made or belongs to another account.
std::string named_mutex_directory(std::string* problem = nullptr);

class NamedMutex {
 public:
  enum class WaitResult { Signaled, Abandoned, Timeout, Failed };

  // Opens (creating when needed) the mutex of this name. Null with errno
  // set when its file cannot be created or is refused; *problem, when given,
  // then says why in a sentence that names the file (and its owner).
  static std::unique_ptr<NamedMutex> open(const std::string& name, std::string* problem = nullptr);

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
