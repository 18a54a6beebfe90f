// Locking an open descriptor against other processes.
#include <cerrno>

#include "quarlo_platform/files/files.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/locks/file_lock.h"

namespace quarlo {

int lock_file_plain(int fd, int type, bool blocking) {
  if (type < READ_LOCK || type > UN_LOCK) EXCEPT("Programmer error in use of lock_file_plain()");
  using quarlo_platform::SeekFrom;
  const int64_t position = quarlo_platform::seek_descriptor(fd, 0, SeekFrom::Current);
  if (position < 0) return -1;
  if (quarlo_platform::seek_descriptor(fd, 0, SeekFrom::Start) < 0) return -1;
  // Read and write locks are both exclusive here; each is taken on a
  // description of the file of its own, so processes exclude each other
  // even through a descriptor one inherited from the other.
  using quarlo_platform::FileLockRequest;
  const auto request = type == UN_LOCK ? FileLockRequest::Unlock
                       : blocking      ? FileLockRequest::Wait
                                       : FileLockRequest::Try;
  const auto access = type == READ_LOCK ? quarlo_platform::FileLockAccess::Read
                                        : quarlo_platform::FileLockAccess::Write;
  int result;
  do {
    result = quarlo_platform::lock_whole_file(fd, request, access);
  } while (result < 0 && errno == EDEADLK);
  const int saved = errno;
  quarlo_platform::seek_descriptor(fd, position, SeekFrom::Start);
  errno = saved;
  return result;
}

int lock_file(int fd, int type, bool blocking) {
  const int result = lock_file_plain(fd, type, blocking);
  if (result < 0 && errno != EACCES && errno != EDEADLK) {
    // A write lock asked through a descriptor open only for reading is
    // refused, and the caller hears it; anything else is a misuse.
    const int saved = errno;
    const bool read_only =
        quarlo_platform::descriptor_access(fd) == quarlo_platform::DescriptorAccess::Read;
    if (!(saved == EBADF && type == WRITE_LOCK && read_only)) {
      EXCEPT("Programmer error in lock_file()");
    }
    errno = saved;
  }
  return result;
}

const char* lock_type_name(int type) {
  switch (type) {
    case READ_LOCK: return "READ";
    case WRITE_LOCK: return "WRITE";
    case UN_LOCK: return "UNLOCKED";
    default: return "UNKNOWN";
  }
}

}  // namespace quarlo
