// Byte-range locking of an open descriptor: a 4-byte region at offset 0.
#include <cerrno>

#include "quarlo_platform/files.h"
#include "quarlo_platform/locks.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/file_lock.h"

namespace quarlo {

// Works from offset 0 and puts the descriptor's position back afterwards. A descriptor that cannot
// seek gives -1 before any lock is tried.
int lock_file_plain(int fd, int type, bool blocking) {
  if (type < READ_LOCK || type > UN_LOCK) EXCEPT("Programmer error in use of lock_file_plain()");
  using quarlo_platform::SeekFrom;
  const int64_t position = quarlo_platform::seek_descriptor(fd, 0, SeekFrom::Current);
  if (position < 0) return -1;
  if (quarlo_platform::seek_descriptor(fd, 0, SeekFrom::Start) < 0) return -1;
  // Read and write locks are both exclusive here.
  const auto mode = type == UN_LOCK ? quarlo_platform::RegionLock::Unlock
                    : blocking      ? quarlo_platform::RegionLock::Wait
                                    : quarlo_platform::RegionLock::Try;
  int result;
  // EDEADLK is retried with no limit on the attempts, so a blocking caller goes on waiting.
  do {
    result = quarlo_platform::lock_region(fd, 0, 4, mode);
  } while (result < 0 && errno == EDEADLK);
  // Restoring the position may change errno, which lock_file() tests to tell a held lock from
  // misuse.
  const int saved = errno;
  quarlo_platform::seek_descriptor(fd, position, SeekFrom::Start);
  errno = saved;
  return result;
}

// Hands EACCES, a lock held elsewhere, back to the caller. An errno such as EBADF for a closed
// descriptor ends in EXCEPT instead.
int lock_file(int fd, int type, bool blocking) {
  const int result = lock_file_plain(fd, type, blocking);
  if (result < 0 && errno != EACCES && errno != EDEADLK) {
    EXCEPT("Programmer error in lock_file()");
  }
  return result;
}

// Accepts values outside the enum, unlike lock_file_plain(), so a log line can pass whatever it
// has.
const char* lock_type_name(int type) {
  switch (type) {
    case READ_LOCK:
      return "READ";
    case WRITE_LOCK:
      return "WRITE";
    case UN_LOCK:
      return "UNLOCKED";
    default:
      return "UNKNOWN";
  }
}

}  // namespace quarlo
