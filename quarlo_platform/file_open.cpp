/*
 * Opens files by translating the runtime's flag word to the host's before the call and applying
 * the access hints and early unlink to the new descriptor afterwards; the remaining functions are
 * thin wrappers over single file operations.
 */
#include "quarlo_platform/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarlo_platform {

namespace {

int host_flags(int flags) {
  int host = 0;
  // Both access bits together fall to read-only. As an example, 0x301 becomes O_WRONLY | O_CREAT |
  // O_TRUNC.
  switch (flags & (_O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: host = O_WRONLY; break;
    case _O_RDWR: host = O_RDWR; break;
    default: host = O_RDONLY; break;
  }
  if (flags & _O_APPEND) host |= O_APPEND;
  if (flags & _O_CREAT) host |= O_CREAT;
  if (flags & _O_TRUNC) host |= O_TRUNC;
  if (flags & _O_EXCL) host |= O_EXCL;
  if (flags & _O_NOINHERIT) host |= O_CLOEXEC;
  if (flags & _O_NOFOLLOW) host |= O_NOFOLLOW;
  return host;
}

}  // namespace

int open_with_flags(const char* path, int flags, int permission) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path, host_flags(flags), static_cast<mode_t>(permission & 0xFFFF));
  if (fd < 0) return -1;
  if (flags & _O_SEQUENTIAL) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (flags & _O_RANDOM) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (flags & _O_TEMPORARY) {
    const int saved = errno;
    unlink(path);
    errno = saved;
  }
  return fd;
}

int resize_descriptor(int descriptor, int64_t length) {
  return ftruncate(descriptor, static_cast<off_t>(length));
}

int remove_file(const char* path) { return unlink(path); }

int make_writable(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;  // a link has no permissions of its own
  // The mask drops the file type bits and keeps the permissions: 0100444 becomes 0644.
  return chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace quarlo_platform
