#include "quarlo_platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quarlo_platform {

namespace {
void fill(const struct stat& st, FileStat* status) {
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
  status->mode = static_cast<uint32_t>(st.st_mode);
  status->link_count = static_cast<uint32_t>(st.st_nlink);
  status->owner_uid = static_cast<uint32_t>(st.st_uid);
  status->owner_gid = static_cast<uint32_t>(st.st_gid);
  status->size = static_cast<int64_t>(st.st_size);
  status->access_time = static_cast<int64_t>(st.st_atime);
  status->modification_time = static_cast<int64_t>(st.st_mtime);
  status->change_time = static_cast<int64_t>(st.st_ctime);
}
}  // namespace

int stat_path(const char* path, FileStat* status) {
  if (!path || !status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int stat_descriptor(int descriptor, FileStat* status) {
  if (!status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int link_status(const char* path, FileStat* status) {
  if (!path || !status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int flush_to_disk(int descriptor) { return fsync(descriptor); }

// ---- opening files ----

namespace {

int host_flags(int flags) {
  int host = 0;
  switch (flags & (_O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: host = O_WRONLY; break;
    case _O_RDWR: host = O_RDWR; break;
    default: host = O_RDONLY; break;
  }
  if (flags & _O_APPEND) host |= O_APPEND;
  if (flags & _O_CREAT) host |= O_CREAT;
  if (flags & _O_TRUNC) host |= O_TRUNC;
  if (flags & _O_EXCL) host |= O_EXCL;
  // Every descriptor the runtime opens is close-on-exec, whether or not the
  // caller asked with _O_NOINHERIT: a child gets its standard slots and what
  // is handed to it on purpose, never a file (a secret) open here.
  host |= O_CLOEXEC;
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

namespace {

// Back to blocking mode; closes the descriptor when that fails.
int blocking_descriptor(int fd) {
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Whether an open file may be another account's plant: not ours nor root's,
// or a regular file that has a second name.
bool planted_by_another(const struct stat& st) {
  const bool ours = st.st_uid == geteuid() || st.st_uid == 0;
  return !ours || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

// Removes a planted name so that a file of ours can take its place; only the
// name goes, whatever it named stays as it was. False (errno set) when no
// file may be made there.
bool remove_planted(const char* path, int flags) {
  if (!(flags & _O_CREAT)) {
    errno = EACCES;
    return false;
  }
  return unlink(path) == 0 || errno == ENOENT;
}

}  // namespace

int open_own_file(const char* path, int flags, int permission) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const mode_t mode = static_cast<mode_t>(permission & 0xFFFF);
  const int host = (host_flags(flags) & ~(O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK;
  if (flags & _O_EXCL) {
    const int fd = open(path, host | O_CREAT | O_EXCL, mode);
    return fd < 0 ? -1 : blocking_descriptor(fd);
  }
  // Bounded: an account that plants again after every removal wins no loop.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = open(path, host & ~O_CREAT, mode);
    if (fd < 0 && errno == ENOENT && (flags & _O_CREAT)) {
      fd = open(path, host | O_EXCL, mode);
      if (fd >= 0) return blocking_descriptor(fd);
      if (errno == EEXIST) continue;
    }
    if (fd < 0 && (errno == ENXIO || errno == ELOOP)) {
      // A link at the name, or a FIFO no one reads: judged by the name's
      // own status. Another account's goes; ours or root's is refused.
      const int error = errno;
      struct stat named {};
      if (lstat(path, &named) != 0 || !planted_by_another(named)) {
        errno = error;
        return -1;
      }
      if (!remove_planted(path, flags)) return -1;
      continue;
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    if (!planted_by_another(st)) {
      if ((flags & _O_TRUNC) && S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
      }
      return blocking_descriptor(fd);
    }
    close(fd);
    if (!remove_planted(path, flags)) return -1;
  }
  errno = EAGAIN;
  return -1;
}

int open_regular_file_to_read(const char* path, bool follow_links) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

int resize_descriptor(int descriptor, int64_t length) {
  return ftruncate(descriptor, static_cast<off_t>(length));
}

int remove_file(const char* path) { return unlink(path); }

int64_t read_descriptor(int descriptor, void* buffer, size_t length) {
  return static_cast<int64_t>(read(descriptor, buffer, length));
}

int64_t write_descriptor(int descriptor, const void* data, size_t length) {
  return static_cast<int64_t>(write(descriptor, data, length));
}

int check_access(const char* path, int mode) { return access(path, mode); }

int check_effective_access(const char* path, int mode) {
  return faccessat(AT_FDCWD, path, mode, AT_EACCESS);
}

FILE* open_descriptor_stream(int descriptor, const char* mode) { return fdopen(descriptor, mode); }

int stream_descriptor(FILE* stream) { return fileno(stream); }

int make_writable(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;  // a link has no permissions of its own
  return chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

// ---- Descriptors and names of log and lock files ----------------------------

int64_t seek_descriptor(int descriptor, int64_t offset, SeekFrom from) {
  const int whence = from == SeekFrom::Start     ? SEEK_SET
                     : from == SeekFrom::Current ? SEEK_CUR
                                                 : SEEK_END;
  return static_cast<int64_t>(lseek(descriptor, static_cast<off_t>(offset), whence));
}

int close_descriptor(int descriptor) {
  if (close(descriptor) == 0 || errno == EINTR) return 0;
  return -1;
}

int64_t write_descriptor_fully(int descriptor, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const ssize_t n = write(descriptor, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<int64_t>(size);
}

int rename_file(const char* from, const char* to) { return rename(from, to); }

int rename_file_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return rename(from, to);
}

int touch_file_times(const char* path) { return utimensat(AT_FDCWD, path, nullptr, 0); }

int set_file_creation_mask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask))); }

DescriptorAccess descriptor_access(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return DescriptorAccess::NotOpen;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return DescriptorAccess::Read;
    case O_WRONLY: return DescriptorAccess::Write;
    default: return DescriptorAccess::ReadWrite;
  }
}

}  // namespace quarlo_platform
